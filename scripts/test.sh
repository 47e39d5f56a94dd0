#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLD_SANITIZE=ON
cmake --build build/test
# The limit only catches a hang: on a small, loaded machine the longest test takes close to 300 s.
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 900
