#!/usr/bin/env bash
# Job details window benchmark: opening the window and turning a page over histories of
# 10 000 and 100 000 jobs of one printer, all within the two days the window lists (the most
# it has to read), plus one refresh of its timer. In-process, offscreen, no peer program:
# absolute times and their ratio to the goal of 200 ms.
#
#   bench/jobwindow/jobwindow.sh [--build DIR] [--sizes "10000 100000"] [--runs N]
#
# Build first: cmake --build build --target nubi_jobwindow_bench.
set -euo pipefail

build=build
sizes="10000 100000"
runs=5
goal=200
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

bench=$(realpath "$build/bin/nubi_jobwindow_bench" 2>/dev/null || true)
[ -x "$bench" ] || { echo "missing $build/bin/nubi_jobwindow_bench: cmake --build $build --target nubi_jobwindow_bench" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-jobwindow.XXXXXX")
trap 'rm -rf "$work"' EXIT

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ratio() { awk -v a="$1" -v b="$goal" 'BEGIN { printf "%.3f", a / b }'; }

printf '| history | open ms | open / %d ms | page ms | page / %d ms | refresh ms |\n' "$goal" "$goal"
printf '|---|---|---|---|---|---|\n'
failed=0
for n in $sizes; do
    rm -rf "$work/data" "$work/program" && mkdir -p "$work/data" "$work/program"
    printf '[Setting]\nSpooler=embedded\n' >"$work/program/Nubiscope.ini"
    NUBISCOPE_DATA_DIR=$work/data NUBISCOPE_PROGRAM_DIR=$work/program QT_QPA_PLATFORM=offscreen \
        "$bench" "$n" "$runs" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    open=$(value open_ms "$work/out")
    page=$(value page_ms "$work/out")
    refresh=$(value refresh_ms "$work/out")
    printf '| %s | %s | %s | %s | %s | %s |\n' "$n" "$open" "$(ratio "$open")" "$page" "$(ratio "$page")" "$refresh"
    awk -v a="$open" -v b="$page" -v g="$goal" 'BEGIN { exit !(a > g || b > g) }' && failed=1
done
[ "$failed" = 0 ] || echo "goal missed: a step took longer than $goal ms" >&2
