#!/usr/bin/env bash
# Installs what the build needs (when run as root), configures and builds.
# Arguments are passed to `cmake --build` (for example `--target ostrane`).
# Prints the build directory's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
build_dir="${OSTRANE_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" "$@" >&2
realpath "$build_dir"
