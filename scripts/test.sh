#!/usr/bin/env bash
# The test command (the README's, and what CI runs through .ci/run).
# Installs what the build needs when run as root, then:
#   1. builds every target a user builds (the server, the tools, the
#      benchmarks and every test) under AddressSanitizer +
#      UndefinedBehaviorSanitizer, and runs every test against that build
#      (the integration tests run its server);
#   2. builds the tests that start threads and do not go through grpc under
#      ThreadSanitizer (Debian's grpc and absl are not instrumented), and
#      runs them.
# Both trees use the "Check" build type (-O1, compressed line tables); tests
# run through scripts/run-tests.sh, which sets the sanitizer options of
# sanitizers/ and the time scale of the tests. Benchmarks and fuzzers are
# built or skipped, never run. Prints the wall and CPU time of each phase and
# the disk each tree takes. With OSTRANE_DISCARD_TREES=1 (CI) each tree is
# deleted once its tests pass, so the two never take disk space together.
# The plain optimised tree of the run command and of benchmark figures is
# scripts/build.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
# One generation of the two trees is under 1 GB; ccache's own default
# (5 GB) would let a long-lived cache fill a small disk.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check "$@" >/dev/null
}

asan_dir="${OSTRANE_ASAN_BUILD_DIR:-build-asan}"
tsan_dir="${OSTRANE_TSAN_BUILD_DIR:-build-tsan}"

asan_build() {
  configure "$asan_dir" -DOSTRANE_SANITIZE=address -DOSTRANE_BUILD_BENCH=ON
  cmake --build "$asan_dir" >&2
}

tsan_build() {
  configure "$tsan_dir" -DOSTRANE_SANITIZE=thread -DOSTRANE_BUILD_BENCH=OFF -DOSTRANE_TESTS_THREADS_ONLY=ON
  cmake --build "$tsan_dir" --target ostrane_tests >&2
}

# CPU seconds (user + system) of every finished child so far, into $cpu.
# `times` must run in this shell, not in a $(...) subshell, which would count
# only its own children.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
children_cpu() {
  times >"$cpu_file"
  cpu=$(tail -n 1 "$cpu_file" | tr 'ms' '  ' | awk '{ printf "%.1f", $1 * 60 + $2 + $3 * 60 + $4 }')
}

timed() {
  local name=$1 start cpu_start
  shift
  start=$(date +%s)
  children_cpu
  cpu_start=$cpu
  "$@"
  children_cpu
  echo "$name: $(( $(date +%s) - start )) s, CPU $(awk "BEGIN { printf \"%d\", $cpu - $cpu_start }") s"
}

free_disk() { df -h --output=avail . | tail -n 1 | tr -d ' '; }

# Disk use of a tree, then what is left on its file system.
disk() {
  echo "$1: $(du -sh "$1" | cut -f1) on disk, $(free_disk) free"
}

discard() {
  if [ "${OSTRANE_DISCARD_TREES:-0}" = 1 ]; then
    rm -rf "$1"
  fi
}

echo "Free disk at start: $(free_disk)"
timed "AddressSanitizer/UndefinedBehaviorSanitizer build (server, tools, benchmarks, tests)" asan_build
disk "$asan_dir"
timed "AddressSanitizer/UndefinedBehaviorSanitizer tests" bash scripts/run-tests.sh "$asan_dir"
discard "$asan_dir"
timed "ThreadSanitizer build" tsan_build
disk "$tsan_dir"
timed "ThreadSanitizer tests" bash scripts/run-tests.sh "$tsan_dir"
discard "$tsan_dir"
