#!/usr/bin/env bash
# The plain optimised tree (RelWithDebInfo, in build/): the one the run
# command starts the server from and benchmark figures are taken in.
# Installs what the build needs (when run as root), configures and builds.
# Arguments are passed to `cmake --build` (for example `--target ostrane`).
# Prints the build directory's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${OSTRANE_BUILD_DIR:-build}"

# The package check is skipped while a stamp in the build directory holds
# the checksum of the package list it last passed (delete the stamp to
# check again).
if [ "$(id -u)" -eq 0 ]; then
  stamp="$build_dir/.install-deps.stamp"
  sum=$(sha256sum scripts/install-deps.sh | cut -d ' ' -f 1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
    bash scripts/install-deps.sh
    mkdir -p "$build_dir"
    echo "$sum" >"$stamp"
  fi
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
# Bounded so that a long-lived cache cannot fill a small disk (see
# test.sh).
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"
# Configured once: ninja runs CMake again by itself when a CMakeLists.txt
# changes.
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" "$@" >&2
realpath "$build_dir"
