#!/usr/bin/env bash
# Installs what the build needs, builds the server and starts it. Arguments
# are passed to the server (see `ostrane --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
build_dir="${OSTRANE_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target ostrane
exec "$build_dir/ostrane/ostrane" "$@"
