#!/usr/bin/env bash
# Runs the tests of one build tree as scripts/test.sh (and so CI) runs them:
# every test of a plain or AddressSanitizer tree, the threaded ones (label
# "threads") of a ThreadSanitizer tree, with the options and suppressions
# in sanitizers/, twice as many ctest jobs as CPUs this process may use
# (most tests wait on sockets, child processes and timers), and the tree's
# time scale. Further arguments go to ctest (for example `-R TcpClient`).
#
#   bash scripts/run-tests.sh build-asan
#
# OSTRANE_TEST_TIME_SCALE stretches every timed bound and wait of the tests
# (tests/support/time_scale.h). Unset, it is 1 for a plain tree, 3 for
# AddressSanitizer (with UndefinedBehaviorSanitizer at -O1 the server and
# the tests run two to three times slower than the plain tree) and 5 for
# ThreadSanitizer (five to fifteen times slower on the threads it watches).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR [ctest arguments...]" >&2
  exit 2
fi
dir=$1
shift

# "a=1 # why" lines to "a=1:b=2".
options() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root/sanitizers/$1" | grep -v '^$' | paste -sd: -; }

sanitizer=$(sed -n 's/^OSTRANE_SANITIZE:STRING=//p' "$dir/CMakeCache.txt")
select=()
case "$sanitizer" in
  address)
    scale=3
    export ASAN_OPTIONS="$(options asan.options)"
    export UBSAN_OPTIONS="$(options ubsan.options)"
    export LSAN_OPTIONS="suppressions=$root/sanitizers/lsan.supp"
    ;;
  thread)
    scale=5
    export TSAN_OPTIONS="$(options tsan.options):suppressions=$root/sanitizers/tsan.supp"
    select=(-L threads)
    ;;
  *) scale=1 ;;
esac
export OSTRANE_TEST_TIME_SCALE="${OSTRANE_TEST_TIME_SCALE:-$scale}"
# nproc counts the CPUs of this process's affinity mask (taskset).
jobs=$(( $(nproc) * 2 > 4 ? $(nproc) * 2 : 4 ))
echo "ctest on $dir: $jobs jobs, time scale $OSTRANE_TEST_TIME_SCALE" >&2
exec ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" "${select[@]}" "$@"
