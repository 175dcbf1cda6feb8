#!/usr/bin/env bash
# Job list benchmark: histories of 10 000 and 100 000 finished jobs (all within the month) and
# 100 working jobs, measured side by side in the same run with a plain pugixml program that
# loads the same history into records and writes it back (reference.cpp).
#
#   bench/joblist/joblist.sh [--build DIR] [--sizes "10000 100000"] [--runs N]
#
# Ours, in nubi_joblist_bench: loading both lists (the job manager's start), resident and
# private memory right after, one save of both lists, a dispatch pass over 100 jobs in
# transfer, and a pass that ends all 100 (moving them to the history, with its one save).
# The daemon: program start to "Nubiscope: Initialized OK." with that history and without
# any, its memory then, and its idle private memory with 20 printers.
# Build first: cmake --build build --target joblist_bench. Binds 127.0.0.1:9101-9120 while the
# daemon runs (take /tmp/nubiscope-ports.lock when others run tests on this machine).
set -euo pipefail

build=build
sizes="10000 100000"
runs=3
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

bench=$(realpath "$build/bin/nubi_joblist_bench" 2>/dev/null || true)
reference=$(realpath "$build/bin/nubi_joblist_reference" 2>/dev/null || true)
daemon_bin=$(realpath "$build/bin/nubiscoped")
for b in "$bench" "$reference" "$daemon_bin"; do
    [ -x "$b" ] || { echo "missing $b: cmake --build $build --target joblist_bench" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-joblist.XXXXXX")
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
value() { awk -v k="$1" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
kib() { awk -v k="$1" '$1 == k":" { s += $2 } END { print s + 0 }' "$2"; }

# A daemon on a copy of `data` (or an empty folder); prints "start_ms rss_kib private_kib".
# With `idle`, memory is read 3 s after start instead of at once.
run_daemon() {
    local data=$1 mode=${2:-} dir=$work/daemon
    rm -rf "$dir"
    mkdir -p "$dir/program"
    # The daemon refuses a runtime folder others may enter.
    mkdir -m 0700 "$dir/run"
    if [ -n "$data" ]; then cp -r "$data" "$dir/data"; else mkdir -p "$dir/data"; fi
    printf '[Setting]\nSpooler=embedded\n[CloudServer]\nAddress=http://127.0.0.1:1\nADServer=http://127.0.0.1:1\n[DriverServer]\nAddress=http://127.0.0.1:1\n' \
        >"$dir/program/Nubiscope.ini"
    {
        printf '[CloudPrinter]\r\nCloudPrinterCount=20\r\n'
        for i in $(seq 0 19); do
            printf '[CloudPrinter%02d]\r\nSN=NB%d\r\nSrcLocalPort=%d\r\nbig_type=3\r\n' $((i + 1)) $((1900000100 + i)) $((9101 + i))
        done
    } >"$dir/data/Nubiscope.ini"
    # Lines written at once, so the start line is seen when it is logged.
    printf '%s\n' 'log4cplus.rootLogger=TRACE, fileAppender' \
        'log4cplus.appender.fileAppender=log4cplus::FileAppender' \
        "log4cplus.appender.fileAppender.File=$dir/data/Nubiscope.log" \
        'log4cplus.appender.fileAppender.ImmediateFlush=true' \
        'log4cplus.appender.fileAppender.layout=log4cplus::PatternLayout' \
        'log4cplus.appender.fileAppender.layout.ConversionPattern=%D{%y-%m-%d %H:%M:%S:%q} [%5p] %m%n' \
        >"$dir/data/log.properties"
    local start
    start=$(now_ms)
    NUBISCOPE_DATA_DIR=$dir/data NUBISCOPE_PROGRAM_DIR=$dir/program XDG_RUNTIME_DIR=$dir/run \
        NUBISCOPE_LAN_BIND=127.0.0.1 NUBISCOPE_LAN_TARGETS=127.0.0.2 \
        "$daemon_bin" >"$dir/stdout" 2>&1 &
    daemon_pid=$!
    local ms=
    for _ in $(seq 6000); do
        if grep -q 'Nubiscope: Initialized OK.' "$dir/data/Nubiscope.log" 2>/dev/null; then
            ms=$(($(now_ms) - start))
            break
        fi
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.002
    done
    [ -n "$ms" ] || { echo "the daemon did not start" >&2; cat "$dir/stdout" >&2; exit 1; }
    [ "$mode" = idle ] && sleep 3
    local rss private
    rss=$(kib VmRSS "/proc/$daemon_pid/status")
    private=$(($(kib Private_Clean "/proc/$daemon_pid/smaps_rollup") + $(kib Private_Dirty "/proc/$daemon_pid/smaps_rollup")))
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
    echo "$ms $rss $private"
}

col() { awk -v n="$1" '{ print $n }'; }

printf '| history | reference load ms | ours load ms | ratio | reference write ms | ours save ms | ratio | pass ms | ending pass ms | reference peak KiB | ours RSS KiB | ours private KiB | RSS / peak | daemon start ms (empty) | daemon RSS KiB |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
empty_start=$(for _ in $(seq "$runs"); do run_daemon "" | col 1; done | median)
for n in $sizes; do
    data=$work/data-$n
    "$bench" generate "$data" "$n" 100
    : >"$work/ref" ; : >"$work/ours" ; : >"$work/daemon-runs"
    for _ in $(seq "$runs"); do
        "$reference" "$data/Job/JobHistory.xml" "$work/ref-out.xml" >>"$work/ref"
        rm -rf "$work/copy" && cp -r "$data" "$work/copy"
        "$bench" measure "$work/copy" >"$work/one"
        grep -q "history $n working 100" "$work/one" || { echo "ours loaded other lists: $(cat "$work/one")" >&2; exit 1; }
        paste -sd' ' "$work/one" >>"$work/ours"
        run_daemon "$data" >>"$work/daemon-runs"
    done
    ours() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' "$work/ours" | median; }
    ref_load=$(col 1 <"$work/ref" | median)
    ref_write=$(col 2 <"$work/ref" | median)
    ref_peak=$(col 3 <"$work/ref" | median)
    load=$(ours load_ms); save=$(ours save_ms); pass=$(ours pass_ms); end_pass=$(ours end_pass_ms)
    rss=$(ours rss_kib); private=$(ours private_kib)
    d_start=$(col 1 <"$work/daemon-runs" | median); d_rss=$(col 2 <"$work/daemon-runs" | median)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) | %s |\n' \
        "$n" "$ref_load" "$load" "$(ratio "$load" "$ref_load")" "$ref_write" "$save" "$(ratio "$save" "$ref_write")" \
        "$pass" "$end_pass" "$ref_peak" "$rss" "$private" "$(ratio "$rss" "$ref_peak")" "$d_start" "$empty_start" "$d_rss"
done
idle=$(run_daemon "" idle)
echo
echo "idle daemon with 20 printers and no jobs: RSS $(echo "$idle" | col 2) KiB, private $(echo "$idle" | col 3) KiB"
