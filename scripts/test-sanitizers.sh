#!/usr/bin/env bash
# The sanitizer pass: every test against an AddressSanitizer +
# UndefinedBehaviorSanitizer build (integration tests run that build of the
# server), then the tests that do not go through grpc against a
# ThreadSanitizer build (Debian's grpc and absl are not instrumented).
# Options and suppressions are the files in sanitizers/. Prints the time of
# each pass. Installs what the build needs when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ostrane-ccache}"
jobs=$(nproc)

# "a=1 # why" lines to "a=1:b=2".
options() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' | paste -sd: -; }

asan_pass() {
  local dir="${OSTRANE_ASAN_BUILD_DIR:-build-asan}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTRANE_SANITIZE=address -DOSTRANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" >&2
  ASAN_OPTIONS="$(options sanitizers/asan.options)" \
  UBSAN_OPTIONS="$(options sanitizers/ubsan.options)" \
  LSAN_OPTIONS="suppressions=$root/sanitizers/lsan.supp" \
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs"
}

tsan_pass() {
  local dir="${OSTRANE_TSAN_BUILD_DIR:-build-tsan}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTRANE_SANITIZE=thread -DOSTRANE_TESTS_WITHOUT_GRPC=ON -DOSTRANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" >&2
  TSAN_OPTIONS="$(options sanitizers/tsan.options)" \
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" -LE grpc
}

timed() {
  local name=$1 start end
  shift
  start=$(date +%s)
  "$@"
  end=$(date +%s)
  echo "$name pass: $((end - start)) s"
}

timed "AddressSanitizer/UndefinedBehaviorSanitizer" asan_pass
timed "ThreadSanitizer" tsan_pass
