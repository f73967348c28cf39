#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing ostrane needs.
# Run as root; safe to run again (quiet when everything is present).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libasio-dev libfmt-dev libyaml-cpp-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-graph-dev
  clang libclang-rt-14-dev lld
  curl nghttp2-client
  gpsd
  python3-grpcio python3-grpc-tools
  # Nothing the project builds needs it, but Debian 12's python3-grpc-tools
  # imports pkg_resources without depending on the package that provides
  # it, and packages are installed without their recommendations: without
  # it the example client (and its test) fails at its first import.
  python3-pkg-resources
)

missing=()
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != *'install ok installed'* ]]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
