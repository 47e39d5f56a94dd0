#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the media manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLD_TESTS=OFF -DHOLD_BENCH=OFF
cmake --build build/release
if [[ -x build/release/mediahold/mediahold ]]; then
  exec build/release/mediahold/mediahold
fi
echo "The media manager is not built yet; the libraries and build/release/stillwright/stillwright are."
