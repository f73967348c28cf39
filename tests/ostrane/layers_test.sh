#!/usr/bin/env bash
# The server's folders include one another in one direction only:
#
#   runtime, transport <- dispatch <- base <- routing, vehicle <- navigation <- telemetry
#   tiles on base; admin on routing; app on all.
#
# Reads every `#include "ostrane/<folder>/..."` under ostrane/ and fails on
# an edge that this table does not allow, naming the file and the include.
# Usage: layers_test.sh <repository root>
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# What each folder may include besides itself (the table above, closed
# downwards).
declare -A allowed=(
  [runtime]=""
  [transport]=""
  [dispatch]="transport runtime"
  [base]="dispatch transport runtime"
  [routing]="base dispatch transport runtime"
  [vehicle]="base dispatch transport runtime"
  [navigation]="routing vehicle base dispatch transport runtime"
  [telemetry]="navigation routing vehicle base dispatch transport runtime"
  [tiles]="base dispatch transport runtime"
  [admin]="routing base dispatch transport runtime"
  [app]="telemetry navigation routing vehicle tiles admin base dispatch transport runtime"
)

# One grep for the tree, the rest in bash: a process per include line made
# this the slowest test of the suite.
folder_of_include='.*"ostrane/([^/"]+)/'
failures=0
while IFS=: read -r file _ include; do
  from=${file#*/}
  from=${from%%/*}
  to=$include
  [[ "$include" =~ $folder_of_include ]] && to=${BASH_REMATCH[1]}
  if [[ ! -v "allowed[$from]" ]]; then
    echo "$file: folder '$from' is not in the layer table"
    failures=$((failures + 1))
    continue
  fi
  [[ "$from" == "$to" ]] && continue
  if [[ " ${allowed[$from]} " != *" $to "* ]]; then
    echo "$file: $from may not include $to: $include"
    failures=$((failures + 1))
  fi
done < <(grep -rn --include='*.h' --include='*.cc' '^#include "ostrane/' ostrane)

# A file directly under ostrane/ belongs to no layer.
for file in ostrane/*.h ostrane/*.cc; do
  [[ -e "$file" ]] || continue
  echo "$file: every server file lives in a subsystem folder"
  failures=$((failures + 1))
done

if ((failures > 0)); then
  echo "$failures include(s) against the layer table"
  exit 1
fi
echo "layers: every include runs downwards"
