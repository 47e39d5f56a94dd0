#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the media manager in the foreground.
# Ctrl-C (or SIGTERM) stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLD_TESTS=OFF -DHOLD_BENCH=OFF
cmake --build build/release --target mediahold stillwright
exec build/release/bin/mediahold
