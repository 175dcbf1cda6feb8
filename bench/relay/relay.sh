#!/usr/bin/env bash
# LAN relay benchmark: a print job delivered by the daemon over the LAN path (raw TCP to port
# 19100 in 512-byte writes) to a printer simulated by nubisim, side by side in the same run with
# socat sending the same file into the same printer sink, once with its own block size and once
# with 512-byte blocks like ours. All are timed by the sink, from the connection's accept to its
# end. The daemon runs twice: with the default logging, which writes the per-block Info line for
# every 512 bytes, and with Info lines switched off in log.properties, which shows what that
# line costs.
#
#   bench/relay/relay.sh [--build DIR] [--size MiB] [--runs N] [--address 127.0.0.X]
#
# Needs nubiscoped and nubisim (built in DIR, default ./build), socat, curl and ss. Uses
# 127.0.0.1:9101 (the daemon), the printer's address (default 127.0.0.42: UDP 10002, TCP 19100
# and 9100), the address below it for the daemon's discovery socket, and a free port on
# 127.0.0.1 for nubisim's control calls; nothing else is contacted.
set -euo pipefail

build=build
size=100
runs=3
address=127.0.0.42
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --address) address=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
case "$address" in
127.*.*.*) ;;
*) echo "--address must be a 127.0.0.0/8 address" >&2; exit 2 ;;
esac

daemon_bin=$(realpath "$build/bin/nubiscoped")
sim_bin=$(realpath "$build/bin/nubisim")
[ -x "$daemon_bin" ] && [ -x "$sim_bin" ] || { echo "no nubiscoped/nubisim in $build/bin: build first" >&2; exit 1; }
for tool in socat curl ss; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done

sn=RELAY00001
bind_address=${address%.*}.$((${address##*.} - 1))
bytes=$((size * 1048576))
blocks=$(((bytes + 511) / 512))
work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-relay.XXXXXX")
sim_pid= daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbps() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.1f", b / 1048576 / (ms / 1000) }'; }
field() { grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2 | tr -d '"'; }

# --- the simulator: the printer on its address, the cloud service on 127.0.0.1 ---------------
"$sim_bin" --listen 127.0.0.1:0 --no-sign-check --printer "$sn,RelayBench,$address,0" \
    --mqtt "127.0.0.1:1" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q 'listening on' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out" >&2; exit 1; }
    sleep 0.05
done
sim_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/sim.out" | head -n1)
[ -n "$sim_url" ] || { echo "nubisim did not come up" >&2; exit 1; }
control() { curl -sf "$@"; }

# The sink's record of the one connection since the last reset, once it has ended.
sink_result() {
    local got
    for _ in $(seq 1200); do
        got=$(control "$sim_url/_sim/printer/received?sn=$sn&port=19100&data=0")
        if [ "$(printf '%s' "$got" | field open)" = false ]; then
            printf '%s' "$got"
            return 0
        fi
        sleep 0.05
    done
    echo "the printer's sink got no finished connection" >&2
    exit 1
}
check_sink() {
    local got=$1 md5
    md5=$(printf '%s' "$got" | field md5)
    [ "$(printf '%s' "$got" | field size)" = "$bytes" ] && [ "$md5" = "$data_md5" ] || {
        echo "the printer received other bytes than the job: $got" >&2
        exit 1
    }
}

# --- the daemon: one cloud printer on 127.0.0.1:9101, found on the LAN by discovery ---------
# big_type 7 admits jobs up to 128 MiB; no Internet status, so only the LAN can take them.
start_daemon() {
    local dir=$work/daemon-$1
    mkdir -p "$dir/data" "$dir/program"
    # The daemon refuses a runtime folder others may enter.
    mkdir -m 0700 "$dir/run"
    printf '[Setting]\nSpooler=embedded\n[CloudServer]\nAddress=%s\nApiPath=mcp/v2/sys\nADServer=%s\n[DriverServer]\nAddress=%s\n' \
        "$sim_url" "$sim_url" "$sim_url" >"$dir/program/Nubiscope.ini"
    printf '[CloudPrinter]\r\nCloudPrinterCount=1\r\n[CloudPrinter01]\r\nSN=%s\r\nSrcLocalPort=9101\r\nbig_type=7\r\nJobTransmitAllocation=0\r\n' \
        "$sn" >"$dir/data/Nubiscope.ini"
    if [ "$1" = quiet ]; then
        # The default configuration with Info lines (the per-block line among them) switched off.
        printf '%s\n' 'log4cplus.rootLogger=WARN, fileAppender' \
            'log4cplus.appender.fileAppender=log4cplus::RollingFileAppender' \
            "log4cplus.appender.fileAppender.File=$dir/data/Nubiscope.log" \
            'log4cplus.appender.fileAppender.Append=true' \
            'log4cplus.appender.fileAppender.MaxFileSize=10MB' \
            'log4cplus.appender.fileAppender.MaxBackupIndex=1' \
            'log4cplus.appender.fileAppender.layout=log4cplus::PatternLayout' \
            'log4cplus.appender.fileAppender.layout.ConversionPattern=%D{%y-%m-%d %H:%M:%S:%q} [%5p] %m%n' \
            >"$dir/data/log.properties"
    fi
    NUBISCOPE_DATA_DIR=$dir/data NUBISCOPE_PROGRAM_DIR=$dir/program XDG_RUNTIME_DIR=$dir/run \
        NUBISCOPE_TIME_SCALE=0.05 NUBISCOPE_LAN_BIND=$bind_address NUBISCOPE_LAN_TARGETS=$address \
        "$daemon_bin" >"$dir/stdout" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 300); do
        if ss -Hltnp 'sport = :9101' | grep -q "pid=$daemon_pid," &&
            [ "$(control "$sim_url/_sim/printer/discovery?sn=$sn" | field answers)" -ge 2 ] 2>/dev/null; then
            return 0
        fi
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the daemon did not listen on 127.0.0.1:9101 or did not find the printer" >&2
    cat "$dir/stdout" >&2
    exit 1
}
stop_daemon() {
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
}

# One job through the daemon; the sink's time of the LAN connection in ms.
run_ours() {
    control -X POST -d '{}' "$sim_url/_sim/reset" >/dev/null
    socat -u "FILE:$data" TCP:127.0.0.1:9101
    local got
    got=$(sink_result)
    check_sink "$got"
    printf '%s' "$got" | field ms
}
# The same file sent by socat into the same sink; socat's block size when given.
run_socat() {
    control -X POST -d '{}' "$sim_url/_sim/reset" >/dev/null
    socat ${1:+-b "$1"} -u "FILE:$data" "TCP:$address:19100"
    local got
    got=$(sink_result)
    check_sink "$got"
    printf '%s' "$got" | field ms
}

data=$work/job.bin
head -c "$bytes" /dev/urandom >"$data"
data_md5=$(md5sum "$data" | cut -d' ' -f1)

declare -A median_ms
ours=() theirs=() small=()
for mode in logged quiet; do
    start_daemon "$mode"
    for _ in $(seq "$runs"); do
        ours+=("$(run_ours)")
        theirs+=("$(run_socat)")
        small+=("$(run_socat 512)")
    done
    stop_daemon
    median_ms[$mode]=$(printf '%s\n' "${ours[@]}" | median)
    ours=()
done
socat_ms=$(printf '%s\n' "${theirs[@]}" | median)
median_ms[socat]=$socat_ms
median_ms[socat512]=$(printf '%s\n' "${small[@]}" | median)

printf '%-42s %8s %8s %8s\n' "$size MiB over the LAN path" "ms" "MB/s" "/ socat"
for row in "socat -u FILE TCP:$address:19100:socat" "socat -b 512 (writes as small as ours):socat512" \
    "ours, per-block Info line written:logged" "ours, Info lines off:quiet"; do
    label=${row%:*} key=${row##*:}
    ms=${median_ms[$key]}
    printf '%-42s %8.0f %8s %8.2f\n' "$label" "$ms" "$(mbps "$ms")" "$(awk -v a="$socat_ms" -v b="$ms" 'BEGIN { print a / b }')"
done
awk -v on="${median_ms[logged]}" -v off="${median_ms[quiet]}" -v n="$blocks" 'BEGIN {
    printf "per-block Info line: %.0f ms for %d lines, %.2f us each, %.0f%% of the logged run\n",
        on - off, n, (on - off) * 1000 / n, (on - off) * 100 / on }'
echo "medians of $runs runs each (socat: of both daemon rounds); goal: ours (logged) at least 0.80 x socat"
