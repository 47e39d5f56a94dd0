#!/usr/bin/env bash
# Builds every fuzz target with clang 14 and runs each for a number of seconds (default 60):
#   bash fuzz/run.sh [seconds] [target...]
# Each run starts from fuzz/seeds/<target>/ and keeps what it finds in build/fuzz/corpus/<target>/;
# a target with a dictionary, fuzz/<target>.dict, gets it.
# An input that crashes is saved in fuzz/crashes/<target>/; commit it with the fix, and the normal test
# run replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

bash scripts/install-deps.sh --fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/fuzz -G Ninja -DHOLD_FUZZ=ON -DHOLD_TESTS=OFF -DHOLD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 "${launcher[@]}"
cmake --build build/fuzz -j "${HOLD_JOBS:-$(nproc)}"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=($(sed -n 's/^hold_add_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt))
fi

failed=()
for target in "${targets[@]}"; do
    corpus=build/fuzz/corpus/$target
    crashes=fuzz/crashes/$target
    mkdir -p "$corpus" "$crashes"
    echo "== $target: ${seconds} s"
    dict=()
    [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
    if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 "${dict[@]}" \
        -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" "fuzz/seeds/$target" "$crashes"; then
        failed+=("$target")
    fi
    rmdir --ignore-fail-on-non-empty "$crashes"
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "failed: ${failed[*]} (inputs in fuzz/crashes/)" >&2
    exit 1
fi
echo "all targets ran clean"
