#!/usr/bin/env bash
# Installs what the build needs, builds the server and starts it. Arguments
# are passed to the server (see `ostrane --help`).
set -euo pipefail
build_dir=$(bash "$(dirname "$0")/build.sh" --target ostrane | tail -n 1)
exec "$build_dir/ostrane/ostrane" "$@"
