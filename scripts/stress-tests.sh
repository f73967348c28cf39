#!/usr/bin/env bash
# Runs a build tree's tests several times, as CI runs them
# (scripts/run-tests.sh), while busy loops load the CPUs, and prints which
# tests failed in how many runs: a test that fails here only under load
# waits on time instead of on state.
#
#   bash scripts/stress-tests.sh [-n RUNS] [-l LOOPS] [-c CPUS] BUILD_DIR [ctest arguments...]
#
#   -n RUNS   runs of the suite (default 5)
#   -l LOOPS  busy loops beside it (default 1.5 per CPU it runs on, at most 64)
#   -c CPUS   a CPU list for taskset ("0,1"): the suite and the loops are
#             pinned to it, as on a two-core machine
#
# The loops end with the script (on an interrupt too). Each run's output is
# kept in a directory named at the end. Exit status 1 when any run failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

runs=5
loops=
cpus=
while getopts "n:l:c:" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    l) loops=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ]; then
  echo "usage: $0 [-n RUNS] [-l LOOPS] [-c CPUS] BUILD_DIR [ctest arguments...]" >&2
  exit 2
fi
dir=$1
shift

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
# nproc under the pin counts the CPUs of the list.
cores=$("${pin[@]}" nproc)
[ -n "$loops" ] || loops=$(( (cores * 3 + 1) / 2 ))
if ! [[ "$runs" =~ ^[0-9]+$ && "$loops" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ] || [ "$loops" -gt 64 ]; then
  echo "runs must be at least 1 and loops at most 64" >&2
  exit 2
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/ostrane-stress-XXXXXX")
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$loops"); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  load_pids+=($!)
done

echo "$runs runs of $dir${cpus:+ pinned to CPUs $cpus ($cores)}, $loops busy loops; load average $(cut -d ' ' -f 1-3 /proc/loadavg); logs in $logs"
declare -A failed=()
red=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  status=0
  "${pin[@]}" bash "$root/scripts/run-tests.sh" "$dir" "$@" >"$logs/run-$run.log" 2>&1 || status=$?
  # ctest's summary: "	 12 - Suite.Name (Failed)" after "The following tests FAILED:".
  names=$(sed -n '/The following tests FAILED:/,$p' "$logs/run-$run.log" |
          sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) (\([^)]*\))[[:space:]]*$/\1 (\2)/p')
  summary=$(grep -E '^[0-9]+% tests passed' "$logs/run-$run.log" || echo "no summary (exit $status)")
  echo "run $run: $(( $(date +%s) - start )) s, $summary; load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
  if [ "$status" -ne 0 ]; then
    red=$((red + 1))
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      echo "  failed: $name"
      failed[$name]=$(( ${failed[$name]:-0} + 1 ))
    done <<<"$names"
  fi
done
stop_load

echo "$((runs - red)) of $runs runs green"
for name in "${!failed[@]}"; do echo "${failed[$name]} of $runs runs: $name"; done | sort -rn
echo "logs: $logs"
[ "$red" -eq 0 ]
