#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the media manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release
if [[ -x build/release/mediahold/mediahold ]]; then
  exec build/release/mediahold/mediahold
fi
echo "The media manager is not built yet; only the libraries, tests and stillwright are."
