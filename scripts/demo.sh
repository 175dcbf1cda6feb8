#!/usr/bin/env bash
# Demo: a printer is bound with its print queue, and its test print travels through the queue
# and the cloud printer's loopback port to the printer on the LAN.
#
#   scripts/demo.sh [--once] [--daemon] [--build DIR]
#
# Starts nubisim (the cloud service on 127.0.0.1 and one simulated printer of a catalogue model
# on 127.0.0.2) and nubiscoped on a throw-away data folder with the embedded printing system. The
# printer is bound as `nubiscopectl bind` does it (the bind page's steps): registered on port
# 9101 and given a print queue on that port. LAN discovery goes to 127.0.0.2 only, and every
# service address names nubisim: nothing leaves the machine. Once the daemon has found the
# printer, its test print is sent through the queue (the card's "打印测试文字"); the demo shows
# what the printer received and the job's history entry, then keeps the daemon running (its log
# follows) until Ctrl-C. With --once it stops after showing the job. With a display (DISPLAY or
# WAYLAND_DISPLAY) and a built tray program, the tray program runs instead of the daemon: the
# printer appears as a card among the printers with a driver, with its live statuses, and its
# tools work on it. --daemon keeps the daemon even then.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
once=0
daemon_only=0
while [ $# -gt 0 ]; do
    case "$1" in
    --once) once=1; shift ;;
    --daemon) daemon_only=1; shift ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
bin=$build/bin
service=nubiscoped
if [ "$daemon_only" = 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/nubiscope" ]; then
    service=nubiscope
fi
for program in $service nubisim nubiscopectl nubitool; do
    [ -x "$bin/$program" ] || { echo "demo: no $bin/$program: build first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "demo: curl is missing (apt-get install curl)" >&2; exit 1; }

sn=DEMO000078 # its last two characters name the catalogue's Veradyne VP-80
name="Demo Printer"
printer_ip=127.0.0.2
port=9101
work=$(mktemp -d /tmp/nubiscope-demo.XXXXXX)
mkdir -p "$work/data" "$work/program" "$work/run"
chmod 700 "$work/run"
sim_pid= daemon_pid= tailer=
cleanup() {
    [ -n "$tailer" ] && kill "$tailer" 2>/dev/null
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
say() { printf '\ndemo: %s\n' "$*"; }
field() { grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2- | tr -d '"'; }

# --- the simulated cloud service and printer -------------------------------------------------
app_id=10086 token=demotoken01 app_key=DemoAppKey2024 key_text=demo.key.text
sim_args=(--listen 127.0.0.1:0 --app-id "$app_id" --token "$token" --mqtt 127.0.0.1:1
    --printer "$sn,VP-80,$printer_ip,0")
# The daemon keeps its application key enciphered (AES-128-ECB under the key text without blanks
# and full stops); without openssl to encipher it, the simulator does not check signatures.
key_hex=$(printf '%s' "${key_text//[ .]/}" | head -c 16 | od -An -tx1 | tr -d ' \n')
key_hex=$(printf '%-32s' "$key_hex" | tr ' ' 0)
if command -v openssl >/dev/null; then
    app_key_enc=$({ printf '%s' "$app_key"; head -c $((16 - ${#app_key})) /dev/zero; } |
        openssl enc -aes-128-ecb -K "$key_hex" -nopad | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    export NUBISIM_APP_KEY=$app_key
else
    app_key_enc=
    sim_args+=(--no-sign-check)
fi
"$bin/nubisim" "${sim_args[@]}" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q 'listening on' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out" >&2; exit 1; }
    sleep 0.05
done
sim_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/sim.out" | head -n1)
cat "$work/sim.out"

# --- the daemon ------------------------------------------------------------------------------
cat >"$work/program/Nubiscope.ini" <<INI
[Setting]
Spooler=embedded
DefaultJobTransmitAllocation=0
LanDiscoveryBindAddress=127.0.0.1
LanDiscoveryTargets=$printer_ip
[CloudServer]
Address=$sim_url
ApiPath=mcp/v2/sys
ADServer=$sim_url
[DriverServer]
Address=$sim_url
[Credentials]
AppID=$app_id
Token=$token
AppKey=$app_key_enc
KeyText=$key_text
INI
# New printers send over the LAN first (DefaultJobTransmitAllocation=0), so the job shows at the
# simulated printer. The driver catalogue and the configuration program that installs its drivers.
ln -s "$bin/Driver" "$work/program/Driver"
ln -s "$bin/nubitool" "$work/program/nubitool"

export NUBISCOPE_DATA_DIR=$work/data NUBISCOPE_PROGRAM_DIR=$work/program XDG_RUNTIME_DIR=$work/run
# Discovery stays on loopback whatever the environment held.
export NUBISCOPE_LAN_BIND=127.0.0.1 NUBISCOPE_LAN_TARGETS=$printer_ip
log=$work/data/Nubiscope.log
say "data folder $work/data, log $log"
say "starting $service"
"$bin/$service" &
daemon_pid=$!
# Without job control a background program ignores Ctrl-C: hand it on as a clean stop.
trap '[ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null' INT TERM

say "waiting for the daemon to listen on 127.0.0.1:$port"
for _ in $(seq 600); do
    kill -0 "$daemon_pid" 2>/dev/null || { echo "demo: the daemon ended (is another instance running?)" >&2; exit 1; }
    grep -q '打印数据接收端口已绑定。' "$log" 2>/dev/null && break
    sleep 0.1
done
grep -q '打印数据接收端口已绑定。' "$log" 2>/dev/null || { echo "demo: the daemon does not listen" >&2; exit 1; }

# --- binding, as the bind page does it -------------------------------------------------------
code=$(curl -sf "$sim_url/_sim/printers" | field check_code)
say "binding $sn (check code $code from its name plate) as \"$name\""
"$bin/nubiscopectl" bind "$sn" "$code" "$name"

say "waiting for the daemon to find $sn on the LAN"
found=0
for _ in $(seq 600); do
    kill -0 "$daemon_pid" 2>/dev/null || { echo "demo: the daemon ended" >&2; exit 1; }
    if [ "$(curl -sf "$sim_url/_sim/printer/discovery?sn=$sn" | field answers)" -ge 1 ] 2>/dev/null; then
        found=1
        break
    fi
    sleep 0.1
done
[ "$found" = 1 ] || { echo "demo: the daemon did not find the printer" >&2; exit 1; }
sleep 0.5 # the discovery answer reaches the registry

# --- the card's test print, through the print queue ------------------------------------------
say "test print: the model's test page through the print queue \"$name\" to 127.0.0.1:$port"
"$bin/nubiscopectl" test-print "$sn"

received=
for _ in $(seq 300); do
    received=$(curl -sf "$sim_url/_sim/printer/received?sn=$sn&port=19100")
    [ "$(printf '%s' "$received" | field open)" = false ] && break
    received=
    sleep 0.1
done
[ -n "$received" ] || { echo "demo: the printer received nothing" >&2; exit 1; }
say "the printer $sn at $printer_ip:19100 received $(printf '%s' "$received" | field size) bytes:"
printf '%s' "$received" | field data_b64 | base64 -d | od -c | sed 's/^/    /'

history=$work/data/Job/JobHistory.xml
for _ in $(seq 100); do
    grep -q '<ROW ' "$history" 2>/dev/null && break
    sleep 0.1
done
say "the job's history entry ($history):"
grep -o '<ROW [^>]*/>' "$history" | sed -e 's/^<ROW //' -e 's|/>$||' -e 's/" /"\n/g' | sed 's/^/    /'

if [ "$once" = 1 ]; then
    say "done (--once)"
    exit 0
fi
say "the daemon keeps running; print more with: $bin/nubiscopectl test-print $sn, or
    printf 'text' >/dev/tcp/127.0.0.1/$port  (Ctrl-C ends it)"
tail -n 0 -F "$log" &
tailer=$!
while kill -0 "$daemon_pid" 2>/dev/null; do
    wait "$daemon_pid" || true
done
daemon_pid=
