#!/usr/bin/env bash
# Installs what the build needs, builds the server and starts it. Arguments
# are passed to the server (see `ostrane --help`).
#
# Without a graph source of its own (--graph-file, ROUTING_MANIFEST or
# ROUTING_GRAPH_FILE) the server starts on the demo town written at build
# time, with its charger overlay unless CHARGER_OVERLAY_MANIFEST is set.
set -euo pipefail
build_dir=$(bash "$(dirname "$0")/build.sh" --target ostrane demo_town | tail -n 1)

has_graph_option=false
for arg in "$@"; do
  case "$arg" in --graph-file|--graph-file=*) has_graph_option=true ;; esac
done
if ! $has_graph_option && [ -z "${ROUTING_MANIFEST+x}" ] && [ -z "${ROUTING_GRAPH_FILE+x}" ]; then
  export ROUTING_GRAPH_FILE="$build_dir/demo/demo-town.bin"
  export CHARGER_OVERLAY_MANIFEST="${CHARGER_OVERLAY_MANIFEST-$build_dir/demo/charger-overlay-manifest.json}"
fi
exec "$build_dir/ostrane/ostrane" "$@"
