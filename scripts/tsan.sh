#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan and runs the whole test suite there.
# Any report fails its test (tests/tsan.supp only covers code we do not build).
# Usage: scripts/tsan.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DNUBI_TSAN=ON -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" >/dev/null
cmake --build "$build"
# Tests that bind the fixed ports share a lock with other worktrees' runs.
flock -o /tmp/nubiscope-ports.lock ctest --test-dir "$build" --output-on-failure -j2 "$@"
