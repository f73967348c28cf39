#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the unit and
# integration tests. Benchmarks and fuzzers are built or skipped, never run.
set -euo pipefail
build_dir=$(bash "$(dirname "$0")/build.sh" | tail -n 1)
cd "$build_dir"
# Most tests wait on sockets, child processes and timers rather than compute.
ctest --output-on-failure --timeout 600 -j "$(( $(nproc) * 2 ))"
