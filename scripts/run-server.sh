#!/usr/bin/env bash
# Builds the server when something changed and starts it. Arguments are
# passed to the server (see `ostrane --help`).
#
# Without a graph source of its own (--graph-file, ROUTING_MANIFEST or
# ROUTING_GRAPH_FILE) the server starts on the demo town written at build
# time, with its charger overlay unless CHARGER_OVERLAY_MANIFEST is set.
#
# Without --bind-address it listens on 127.0.0.1:50051 only: the services
# have no authentication, and the admin service runs jobs and opens any
# path it is given. For the same reason the vehicle telemetry ingest listens
# on 127.0.0.1 (ports 5555-5558) unless ESP32_UDP_BIND is set: whoever
# reaches it could feed the server a vehicle's readings.
#
# Each of ADMIN_DATA_DIR, TILE_CACHE_DIR, TELEMETRY_DIR and
# OSTRANE_STATE_DIR that is unset points into <build>/run-data/, so a start
# writes neither into the checkout's root nor under /data.
set -euo pipefail
build_dir=$(bash "$(dirname "$0")/build.sh" --target ostrane demo_town | tail -n 1)

has_graph_option=false
has_bind_option=false
for arg in "$@"; do
  case "$arg" in
    --graph-file|--graph-file=*) has_graph_option=true ;;
    --bind-address|--bind-address=*) has_bind_option=true ;;
  esac
done
if ! $has_graph_option && [ -z "${ROUTING_MANIFEST+x}" ] && [ -z "${ROUTING_GRAPH_FILE+x}" ]; then
  export ROUTING_GRAPH_FILE="$build_dir/demo/demo-town.bin"
  export CHARGER_OVERLAY_MANIFEST="${CHARGER_OVERLAY_MANIFEST-$build_dir/demo/charger-overlay-manifest.json}"
fi

data_dir="$build_dir/run-data"
export ADMIN_DATA_DIR="${ADMIN_DATA_DIR-$data_dir/admin_data}"
export TILE_CACHE_DIR="${TILE_CACHE_DIR-$data_dir/tile_cache}"
export TELEMETRY_DIR="${TELEMETRY_DIR-$data_dir/telemetry}"
export OSTRANE_STATE_DIR="${OSTRANE_STATE_DIR-$data_dir/ostrane-state}"
export ESP32_UDP_BIND="${ESP32_UDP_BIND-127.0.0.1:5555}"

bind_args=()
$has_bind_option || bind_args=(--bind-address 127.0.0.1:50051)
exec "$build_dir/ostrane/ostrane" "${bind_args[@]}" "$@"
