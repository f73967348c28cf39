#!/usr/bin/env bash
# The newcomer's path: the built server on the demo town, started as the run
# command starts it but on a free loopback port with temporary directories,
# answers examples/demo_client.py as the README says it does.
#
# Usage: example_client_test.sh SOURCE_DIR OSTRANE_BINARY DEMO_DIR
set -euo pipefail
source_dir=$1 binary=$2 demo_dir=$3

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Ten seconds for the server to listen, stretched as the tests' other waits
# (tests/support/time_scale.h).
polls=$(awk -v s="${OSTRANE_TEST_TIME_SCALE:-1}" 'BEGIN { s += 0; if (s < 1) s = 1; if (s > 100) s = 100; printf "%d", 100 * s }')
# A port found free may be taken before the server binds it: try again.
for attempt in 1 2 3; do
  port=$(free_port)
  ROUTING_GRAPH_FILE="$demo_dir/demo-town.bin" \
  CHARGER_OVERLAY_MANIFEST="$demo_dir/charger-overlay-manifest.json" \
  ADMIN_DATA_DIR="$work/admin" TILE_CACHE_DIR="$work/tiles" TELEMETRY_DIR="$work/telemetry" \
  OSTRANE_STATE_DIR="$work/state" ESP32_UDP_ENABLED=false USE_GPSD=false GPSD_HOST=127.0.0.1:1 \
    "$binary" --bind-address "127.0.0.1:$port" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq "$polls"); do
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break 2; fi
    sleep 0.1
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
if [ -z "$server_pid" ]; then
  cat "$work/server.log"
  echo "the server did not start" >&2
  exit 1
fi

"$source_dir/examples/demo_client.py" "127.0.0.1:$port"
