#!/usr/bin/env bash
# The run command's network defaults: gRPC and the vehicle telemetry ingest
# on loopback unless the user says otherwise. The script runs as written,
# from a copy beside a stand-in build step and a stand-in server that print
# what they were given, so nothing is built here.
#
# Usage: run_server_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/build/ostrane"
cp "$source_dir/scripts/run-server.sh" "$work/scripts/"
cat >"$work/scripts/build.sh" <<STUB
#!/usr/bin/env bash
echo "$work/build"
STUB
cat >"$work/build/ostrane/ostrane" <<'STUB'
#!/usr/bin/env bash
echo "ESP32_UDP_BIND=${ESP32_UDP_BIND-<unset>} args=$*"
STUB
chmod +x "$work/build/ostrane/ostrane"

failures=0
# check NAME WANT SETTING [ARG...]: the stand-in server's line for a start
# with ESP32_UDP_BIND as SETTING ("-" for unset) and the given arguments.
check() {
  local name=$1 want=$2 setting=$3
  shift 3
  local env_args=(-u ESP32_UDP_BIND)
  [ "$setting" = "-" ] || env_args+=("ESP32_UDP_BIND=$setting")
  local got
  got=$(env "${env_args[@]}" bash "$work/scripts/run-server.sh" "$@" 2>&1)
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}
check "defaults on loopback" "ESP32_UDP_BIND=127.0.0.1:5555 args=--bind-address 127.0.0.1:50051" -
check "the user's ingest address" "ESP32_UDP_BIND=0.0.0.0:5555 args=--bind-address 127.0.0.1:50051" 0.0.0.0:5555
check "an empty ingest address is a setting" "ESP32_UDP_BIND= args=--bind-address 127.0.0.1:50051" ""
check "a gRPC address leaves the ingest on loopback" "ESP32_UDP_BIND=127.0.0.1:5555 args=--bind-address 0.0.0.0:50051" \
  - --bind-address 0.0.0.0:50051
exit $((failures > 0))
