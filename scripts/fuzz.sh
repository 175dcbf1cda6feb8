#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz and runs each for [seconds]
# (default 600), two at a time. New inputs go to build-fuzz/corpus/<target>, the seed corpus
# in fuzz/corpus stays as committed; crashes land in build-fuzz/crashes/<target>. The per-input
# time-out is generous because the runs are meant to share the cores (nice) with builds.
# Usage: scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
build=build-fuzz
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DNUBI_FUZZ=ON -DNUBI_BUILD_TESTS=OFF \
    -DNUBI_BUILD_UI=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" >/dev/null
cmake --build "$build" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/Fuzz*.cpp; do
        n=$(basename "$f" .cpp)
        targets+=("${n#Fuzz}")
    done
fi

# Settings and logs the targets touch stay in a scratch data folder.
export NUBISCOPE_DATA_DIR="$PWD/$build/data" NUBISCOPE_PROGRAM_DIR="$PWD/$build/data"
mkdir -p "$NUBISCOPE_DATA_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
    local t=$1
    mkdir -p "$build/corpus/$t" "$build/crashes/$t"
    local rc=0
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=120 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" "$build/corpus/$t" "fuzz/corpus/$t" \
        >"$build/fuzz-$t.log" 2>&1 || rc=$?
    echo "$t: exit $rc, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$') runs"
    return $rc
}

status=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pids=()
    for t in "${targets[@]:i:2}"; do
        run "$t" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do
        wait "$p" || status=1
    done
done
exit $status
