#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev librocksdb-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libavfilter-dev
  libturbojpeg0-dev libtomlplusplus-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev rapidjson-dev
  libprotobuf-dev protobuf-compiler
  ffmpeg
)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
