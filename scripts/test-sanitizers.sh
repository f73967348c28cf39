#!/usr/bin/env bash
# The sanitizer pass: every test against an AddressSanitizer +
# UndefinedBehaviorSanitizer build (integration tests run that build of the
# server), then the tests that start threads and do not go through grpc
# against a ThreadSanitizer build (Debian's grpc and absl are not
# instrumented). Both trees use the "Check" build type (-O1, compressed line
# tables) and leave the benchmarks out. Options and suppressions are the
# files in sanitizers/. Prints the time of each phase. Installs what the
# build needs when run as root. With OSTRANE_DISCARD_TREES=1 (CI) each tree
# is deleted once its tests pass, so the two never take disk space together.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
# One generation of all three trees is under 1 GB; ccache's own default
# (5 GB) would let a long-lived cache fill a small disk.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"
jobs=$(nproc)
# Most tests wait on sockets, child processes and timers rather than compute.
test_jobs=$(( jobs * 2 > 4 ? jobs * 2 : 4 ))

# "a=1 # why" lines to "a=1:b=2".
options() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' | paste -sd: -; }

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DOSTRANE_BUILD_BENCH=OFF "$@" >/dev/null
}

asan_dir="${OSTRANE_ASAN_BUILD_DIR:-build-asan}"
tsan_dir="${OSTRANE_TSAN_BUILD_DIR:-build-tsan}"

asan_build() {
  configure "$asan_dir" -DOSTRANE_SANITIZE=address
  cmake --build "$asan_dir" >&2
}

asan_test() {
  ASAN_OPTIONS="$(options sanitizers/asan.options)" \
  UBSAN_OPTIONS="$(options sanitizers/ubsan.options)" \
  LSAN_OPTIONS="suppressions=$root/sanitizers/lsan.supp" \
    ctest --test-dir "$asan_dir" --output-on-failure --timeout 900 -j "$test_jobs"
}

tsan_build() {
  configure "$tsan_dir" -DOSTRANE_SANITIZE=thread -DOSTRANE_TESTS_THREADS_ONLY=ON
  cmake --build "$tsan_dir" --target ostrane_tests >&2
}

tsan_test() {
  TSAN_OPTIONS="$(options sanitizers/tsan.options)" \
    ctest --test-dir "$tsan_dir" --output-on-failure --timeout 900 -j "$test_jobs" -L threads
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
timed "AddressSanitizer/UndefinedBehaviorSanitizer build" asan_build
disk "$asan_dir"
timed "AddressSanitizer/UndefinedBehaviorSanitizer tests" asan_test
discard "$asan_dir"
timed "ThreadSanitizer build" tsan_build
disk "$tsan_dir"
timed "ThreadSanitizer tests" tsan_test
discard "$tsan_dir"
