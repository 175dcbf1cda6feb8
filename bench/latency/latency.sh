#!/usr/bin/env bash
# Ticket latency benchmark: the time from a sender's close to the last byte at a LAN printer,
# for small tickets sent one at a time at random moments through the daemon (loopback port,
# admission, dispatch, LAN delivery to a printer simulated by nubisim), side by side in the same
# run with the same bytes sent straight to the printer. The printer's sink stamps the last byte
# with the wall clock, the sender's close is stamped right after socat returns.
#
#   bench/latency/latency.sh [--build DIR] [--runs N] [--size BYTES] [--gap SECONDS]
#                            [--address 127.0.0.X]
#
# --runs is the number of tickets timed on each path (12 by default), --gap the longest random
# pause before each (4 s, one dispatch period).
#
# Needs nubiscoped and nubisim (built in DIR, default ./build), socat, curl and ss. Uses
# 127.0.0.1:9101 (the daemon), the printer's address (default 127.0.0.43: UDP 10002, TCP 19100
# and 9100), the address below it for the daemon's discovery socket, and a free port on
# 127.0.0.1 for nubisim's control calls; nothing else is contacted. The daemon runs on real
# time (no time scale): its dispatch timer and the transfer thread's pauses are what is measured.
set -euo pipefail

build=build
tickets=12
size=2048
gap=4
address=127.0.0.43
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) tickets=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --gap) gap=$2; shift 2 ;;
    --address) address=$2; shift 2 ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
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
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 77; }
done

sn=LATENCY001
bind_address=${address%.*}.$((${address##*.} - 1))
work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-latency.XXXXXX")
sim_pid= daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
worst() { sort -n | tail -n1; }
field() { grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2 | tr -d '"'; }
now_ms() { date +%s%3N; }

# --- the simulator: the printer on its address, the cloud service on 127.0.0.1 ---------------
"$sim_bin" --listen 127.0.0.1:0 --no-sign-check --printer "$sn,LatencyBench,$address,0" \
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

# The wall-clock time (ms) of the last byte of the one connection since the last reset, once
# it has ended with the whole ticket.
last_byte_ms() {
    local got
    for _ in $(seq 3000); do
        got=$(control "$sim_url/_sim/printer/received?sn=$sn&port=19100&data=0")
        if [ "$(printf '%s' "$got" | field open)" = false ]; then
            [ "$(printf '%s' "$got" | field size)" = "$size" ] && [ "$(printf '%s' "$got" | field md5)" = "$data_md5" ] || {
                echo "the printer received other bytes than the ticket: $got" >&2
                exit 1
            }
            printf '%s' "$got" | field last_byte_unix_ms
            return 0
        fi
        sleep 0.01
    done
    echo "the printer's sink got no finished connection" >&2
    exit 1
}
# Sends the ticket to host:port and prints the time from the sender's close to the last byte.
send_ticket() {
    control -X POST -d '{}' "$sim_url/_sim/reset" >/dev/null
    socat -u "FILE:$data" "TCP:$1"
    local closed last
    closed=$(now_ms)
    last=$(last_byte_ms)
    # The last byte may come before socat has returned: that counts as no delay.
    awk -v c="$closed" -v l="$last" 'BEGIN { d = l - c; printf "%.0f\n", (d > 0 ? d : 0) }'
}

# --- the daemon: one cloud printer on 127.0.0.1:9101, found on the LAN by discovery ---------
dir=$work/daemon
mkdir -p "$dir/data" "$dir/program" "$dir/run"
chmod 700 "$dir/run"
printf '[Setting]\nSpooler=embedded\n[CloudServer]\nAddress=%s\nApiPath=mcp/v2/sys\nADServer=%s\n[DriverServer]\nAddress=%s\n' \
    "$sim_url" "$sim_url" "$sim_url" >"$dir/program/Nubiscope.ini"
printf '[CloudPrinter]\r\nCloudPrinterCount=1\r\n[CloudPrinter01]\r\nSN=%s\r\nSrcLocalPort=9101\r\nbig_type=3\r\nJobTransmitAllocation=0\r\n' \
    "$sn" >"$dir/data/Nubiscope.ini"
NUBISCOPE_DATA_DIR=$dir/data NUBISCOPE_PROGRAM_DIR=$dir/program XDG_RUNTIME_DIR=$dir/run \
    NUBISCOPE_TIME_SCALE=1 NUBISCOPE_LAN_BIND=$bind_address NUBISCOPE_LAN_TARGETS=$address \
    "$daemon_bin" >"$dir/stdout" 2>&1 &
daemon_pid=$!
for _ in $(seq 600); do
    if ss -Hltnp 'sport = :9101' | grep -q "pid=$daemon_pid," &&
        [ "$(control "$sim_url/_sim/printer/discovery?sn=$sn" | field answers)" -ge 1 ] 2>/dev/null; then
        break
    fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.05
done
ss -Hltnp 'sport = :9101' | grep -q "pid=$daemon_pid," || {
    echo "the daemon did not listen on 127.0.0.1:9101" >&2
    cat "$dir/stdout" >&2
    exit 1
}

data=$work/ticket.bin
# A receipt-like ticket: ESC @, text lines, a feed and a cut.
{
    printf '\x1b@'
    for ((l = 0; l * 16 < size; l++)); do printf 'Item %04d            1.00 EUR\n' "$l"; done
} >"$work/lines"
head -c $((size - 6)) "$work/lines" >"$data"
printf '\x1bd\x04\x1dV\x01' >>"$data"
[ "$(stat -c %s "$data")" = "$size" ] || { echo "--size must be at least 64 bytes" >&2; exit 2; }
data_md5=$(md5sum "$data" | cut -d' ' -f1)

# Once through, so the printer's LAN status is known before anything is timed.
send_ticket 127.0.0.1:9101 >/dev/null

ours=() straight=()
for ((i = 0; i < tickets; i++)); do
    sleep "$(awk -v s="$RANDOM" -v g="$gap" 'BEGIN { srand(s); printf "%.3f", rand() * g }')"
    ours+=("$(send_ticket 127.0.0.1:9101)")
    straight+=("$(send_ticket "$address:19100")")
done

printf '%-40s %10s %10s\n' "$tickets tickets of $size bytes" "median ms" "worst ms"
printf '%-40s %10s %10s\n' "through the daemon" "$(printf '%s\n' "${ours[@]}" | median)" \
    "$(printf '%s\n' "${ours[@]}" | worst)"
printf '%-40s %10s %10s\n' "straight to the printer" "$(printf '%s\n' "${straight[@]}" | median)" \
    "$(printf '%s\n' "${straight[@]}" | worst)"
echo "random gaps of 0-$gap s before each ticket; goal: through the daemon median <= 800 ms, worst <= 1500 ms"
