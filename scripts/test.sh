#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the unit and
# integration tests. Benchmarks and fuzzers are built or skipped, never run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
build_dir="${OSTRANE_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir"
cd "$build_dir"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
