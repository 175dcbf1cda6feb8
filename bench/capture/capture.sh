#!/usr/bin/env bash
# Capture benchmark: print streams sent over loopback to the daemon's listener, side by side
# with the same data captured by socat into a file. Reports the throughput of both, their
# ratio (ours / socat) and the daemon's peak resident memory for each stream size.
#
#   bench/capture/capture.sh [--build DIR] [--sizes "100 1024"] [--runs N]
#
# Sizes are in MiB. Needs nubiscoped (built in DIR, default ./build) and socat. Uses
# 127.0.0.1:9101 (the daemon), 127.0.0.1:9301 (socat) and 127.0.0.1:10002 (the daemon's LAN
# discovery, which asks only 127.0.0.2); nothing else is contacted.
set -euo pipefail

build=build
sizes="100 1024"
runs=3
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

daemon_bin=$(realpath "$build/bin/nubiscoped")
[ -x "$daemon_bin" ] || { echo "no $build/bin/nubiscoped: build first" >&2; exit 1; }
command -v socat >/dev/null || { echo "socat is missing (apt-get install socat)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-capture.XXXXXX")
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f", b / 1048576 / (ns / 1e9) }'; }

# A data folder without printers: every stream is stored as a job file and then refused by
# admission, which keeps the measurement on the capture itself.
start_daemon() {
    local dir=$work/daemon
    rm -rf "$dir"
    mkdir -p "$dir/data" "$dir/program"
    # The daemon refuses a runtime folder others may enter.
    mkdir -m 0700 "$dir/run"
    printf '[Setting]\nSpooler=embedded\n' >"$dir/program/Nubiscope.ini"
    # LAN discovery stays on loopback addresses, clear of the machine's interfaces.
    NUBISCOPE_DATA_DIR=$dir/data NUBISCOPE_PROGRAM_DIR=$dir/program XDG_RUNTIME_DIR=$dir/run \
        NUBISCOPE_LAN_BIND=127.0.0.1 NUBISCOPE_LAN_TARGETS=127.0.0.2 \
        "$daemon_bin" >"$dir/stdout" 2>&1 &
    daemon_pid=$!
    log=$dir/data/Nubiscope.log
    for _ in $(seq 300); do
        grep -q '打印数据接收端口已绑定。' "$log" 2>/dev/null && return 0
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the daemon did not bind 127.0.0.1:9101 (is another instance running?)" >&2
    exit 1
}

stop_daemon() {
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
}

peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status"; }

# One stream to the daemon; the time runs until its job file is complete (the log line that
# follows it). The log is followed through inotify, not polled, so the harness takes no CPU
# from the daemon while it works.
run_ours() {
    local data=$1 bytes=$2 watcher t0 t1
    grep -q -m1 "收到打印数据，Size=$bytes" <(exec tail -n0 -F "$log" 2>/dev/null) &
    watcher=$!
    sleep 0.2
    t0=$(now_ns)
    socat -u "FILE:$data" TCP:127.0.0.1:9101
    wait "$watcher"
    t1=$(now_ns)
    rm -f "$work"/daemon/data/Job/PrintFile/*.bin
    echo $((t1 - t0))
}

# The same stream to socat writing a file; the time runs until socat has closed the file.
run_socat() {
    local data=$1 bytes=$2 out=$work/socat.out pid t0 t1
    socat -u TCP-LISTEN:9301,bind=127.0.0.1,reuseaddr "OPEN:$out,creat,trunc" &
    pid=$!
    until ss -Hltn 'sport = :9301' | grep -q 9301; do sleep 0.01; done
    t0=$(now_ns)
    socat -u "FILE:$data" TCP:127.0.0.1:9301
    wait "$pid"
    t1=$(now_ns)
    [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "socat wrote a short file" >&2; exit 1; }
    rm -f "$out"
    echo $((t1 - t0))
}

printf '%-8s %12s %12s %7s %16s\n' "size" "ours MB/s" "socat MB/s" "ratio" "daemon peak RSS"
for mib in $sizes; do
    bytes=$((mib * 1048576))
    data=$work/stream-$mib.bin
    head -c "$bytes" /dev/urandom >"$data"
    start_daemon
    ours=() theirs=()
    for _ in $(seq "$runs"); do
        ours+=("$(run_ours "$data" "$bytes")")
        theirs+=("$(run_socat "$data" "$bytes")")
    done
    ours_ns=$(printf '%s\n' "${ours[@]}" | median)
    socat_ns=$(printf '%s\n' "${theirs[@]}" | median)
    rss=$(peak_rss_kib)
    stop_daemon
    rm -f "$data"
    ours_mbps=$(mbps "$bytes" "$ours_ns")
    socat_mbps=$(mbps "$bytes" "$socat_ns")
    ratio=$(awk -v a="$ours_mbps" -v b="$socat_mbps" 'BEGIN { printf "%.2f", a / b }')
    printf '%-8s %12s %12s %7s %12s KiB\n' "${mib}MiB" "$ours_mbps" "$socat_mbps" "$ratio" "$rss"
done
echo "medians of $runs runs each; goal: ratio >= 0.90 and a peak RSS that does not grow with the size"
