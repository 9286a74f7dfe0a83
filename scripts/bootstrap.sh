#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  libsodium-dev libzstd-dev libssl-dev libgnutls28-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev libtgowt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm clang-format shellcheck python3-aiortc
  nlohmann-json3-dev libsimdjson-dev rapidjson-dev libprotobuf-dev protobuf-compiler
  tar gzip procps
  coturn python3-websockets
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The tests start their own STUN server on loopback; the packaged system service, which would
# listen on every interface, stays off.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled coturn >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
fi
