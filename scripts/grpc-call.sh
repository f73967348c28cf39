#!/usr/bin/env bash
# Calls one unary method of a running ostrane server without Python: the
# request is written in protobuf text format, encoded by protoc, framed and
# posted over plaintext HTTP/2 by curl; the reply is decoded by protoc and
# printed with the call's grpc-status (and grpc-message, when there is one).
#
# Usage:
#   scripts/grpc-call.sh [HOST:PORT] PACKAGE.SERVICE/METHOD REQUEST_TYPE RESPONSE_TYPE 'TEXT REQUEST'
#
# HOST:PORT defaults to 127.0.0.1:50051; the types are the method's
# message names with their package (see proto/*.proto), for example
#   scripts/grpc-call.sh admin.AdminService/GetHealth admin.GetHealthRequest admin.GetHealthResponse ''
# Needs curl and protoc (protobuf-compiler); scripts/install-deps.sh
# installs both. Exits with status 1 when the call does not end with
# grpc-status 0, and 2 on a usage error.
set -euo pipefail

usage() {
  echo "usage: $(sed -n 's/^#   //p' "$0" | head -n 1)" >&2
  exit 2
}
case $# in
  4) address=127.0.0.1:50051 ;;
  5) address=$1; shift ;;
  *) usage ;;
esac
method=$1 request_type=$2 response_type=$3 request_text=$4
case "$method" in
  /*) method=${method#/} ;;
esac
case "$method" in
  */*) ;;
  *) usage ;;
esac

proto_dir="$(dirname "$0")/../proto"
protos=()
for file in "$proto_dir"/*.proto; do protos+=("$(basename "$file")"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# gRPC's length prefix: one flag byte (0: not compressed), then the
# message's length as four big-endian bytes.
protoc -I "$proto_dir" --encode="$request_type" "${protos[@]}" \
  <<<"$request_text" >"$work/message"
length=$(printf %08x "$(stat -c %s "$work/message")")
printf '%b' "\\x00$(sed 's/../\\x&/g' <<<"$length")" >"$work/request"
cat "$work/message" >>"$work/request"

# The trailers (grpc-status, grpc-message) come after the body; curl writes
# them to the header dump with the headers.
curl --silent --show-error --http2-prior-knowledge --max-time 60 \
  -H 'content-type: application/grpc' -H 'te: trailers' \
  --data-binary @"$work/request" --dump-header "$work/headers" \
  --output "$work/reply" "http://$address/$method"

header() {
  tr -d '\r' <"$work/headers" | sed -n "s/^$1: *//Ip" | tail -n 1
}
status=$(header grpc-status)
message=$(header grpc-message)

# A reply is one framed message; a call that fails has none.
if [ -s "$work/reply" ]; then
  tail -c +6 "$work/reply" |
    protoc -I "$proto_dir" --decode="$response_type" "${protos[@]}"
fi
echo "grpc-status: ${status:-none}"
# grpc-message is percent-encoded.
if [ -n "$message" ]; then
  printf 'grpc-message: %b\n' "$(sed 's/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g' <<<"$message")"
fi
[ "$status" = 0 ]
