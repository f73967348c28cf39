#!/usr/bin/env bash
# The README's shown commands, run as a newcomer runs them, give the output
# the README shows. The blocks are taken from README.md itself, so a change
# to a shown command or output that the code does not match fails here:
# - the run command: the built server's --help (run-server.sh would first
#   build, and as root install packages, so the binary it starts is run
#   directly) answers every option the settings table lists;
# - each example client (examples/demo_client.py, scripts/grpc-call.sh),
#   against the built server on the demo town started with the environment
#   of the run command shown before it, on a free loopback port given to
#   the client as its first argument, prints exactly the indented block
#   that follows its command.
#
# Usage: readme_test.sh SOURCE_DIR OSTRANE_BINARY DEMO_DIR
set -euo pipefail
source_dir=$1 binary=$2 demo_dir=$3

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The README's indented blocks, one file each (block.1, block.2, ...),
# with the four spaces of indentation removed.
awk -v dir="$work" '
  /^    / && (in_block || previous == "") {
    if (!in_block) { in_block = 1; n++ }
    print substr($0, 5) > (dir "/block." n)
    previous = $0; next
  }
  { in_block = 0; previous = $0 }
  END { print n > (dir "/count") }
' "$source_dir/README.md"
count=$(cat "$work/count")
block() { cat "$work/block.$1"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The run command and its options.
help_options=$("$binary" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u)
table_options=$(sed -n '/^## Settings/,/^## /p' "$source_dir/README.md" |
  grep '^| `--' | grep -o -- '^| `--[a-z][a-z-]*' | cut -c 4- | sort -u)
[ -n "$table_options" ] || fail "README: no option table under Settings"
for option in $table_options; do
  grep -qx -- "$option" <<<"$help_options" || fail "README lists $option, --help does not"
done
# grep reads the blocks itself: under pipefail, a `cat | grep -q` fails
# whenever grep's early exit kills cat with SIGPIPE.
grep -qx -- 'bash scripts/run-server.sh' "$work"/block.* ||
  fail "README: no block shows the run command"

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the built server as the run command does (demo town, its charger
# overlay), with the given environment, on a free port in $port.
start_server() {
  # Ten seconds for the server to listen, stretched as the tests' other
  # waits (tests/support/time_scale.h).
  local polls
  polls=$(awk -v s="${OSTRANE_TEST_TIME_SCALE:-1}" 'BEGIN { s += 0; if (s < 1) s = 1; if (s > 100) s = 100; printf "%d", 100 * s }')
  rm -rf "$work/data"
  # A port found free may be taken before the server binds it: try again.
  for _ in 1 2 3; do
    port=$(free_port)
    env ROUTING_GRAPH_FILE="$demo_dir/demo-town.bin" \
      CHARGER_OVERLAY_MANIFEST="$demo_dir/charger-overlay-manifest.json" \
      ADMIN_DATA_DIR="$work/data/admin" TILE_CACHE_DIR="$work/data/tiles" \
      TELEMETRY_DIR="$work/data/telemetry" OSTRANE_STATE_DIR="$work/data/state" \
      ESP32_UDP_ENABLED=false GPSD_HOST=127.0.0.1:1 "$@" \
      "$binary" --bind-address "127.0.0.1:$port" >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq "$polls"); do
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    stop_server
  done
  cat "$work/server.log"
  echo "the server did not start" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

clients=0
run_command=
for ((i = 1; i <= count; i++)); do
  command=$(block "$i")
  case "$command" in
    *scripts/run-server.sh*) run_command=$command; continue ;;
    examples/demo_client.py* | scripts/grpc-call.sh*) ;;
    *) continue ;;
  esac
  clients=$((clients + 1))
  program=${command%%[ $'\n']*}
  if ((i == count)); then fail "README: no output after: $command"; continue; fi
  # The environment the README's run command sets (NAME=VALUE words
  # before the command).
  environment=()
  for word in $run_command; do
    [[ $word == [A-Za-z_]*=* ]] || break
    environment+=("$word")
  done
  start_server "${environment[@]}"
  echo "\$ $command"
  if ! (cd "$source_dir" && set -o pipefail &&
        eval "$program 127.0.0.1:$port${command#"$program"}") >"$work/output" 2>&1; then
    fail "this README command failed: $command"
  fi
  stop_server
  cat "$work/output"
  if ! diff -u "$work/block.$((i + 1))" "$work/output"; then
    fail "the output differs from the README's (- README, + this run)"
  fi
done
((clients >= 2)) || fail "README: $clients example client commands found, expected the Python and the shell one"
((failures == 0))
