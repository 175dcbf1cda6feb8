#!/usr/bin/env bash
# Screenshots of the tray program's windows into docs/screenshots/.
#
#   scripts/screenshots.sh [--build DIR]
#
# Starts Xvfb with a small tray host (trayer), nubisim with three printers (on 127.0.0.2-4,
# in different states) and nubiscope on a throw-away data folder whose registry holds them.
# The program folder holds the built driver catalogue (build/bin/Driver), and the throw-away
# embedded spooler has two of the printers on drivers of it, so the printer page shows both groups.
# Saves the printer page (both groups), the tray menu (plain and with Ctrl held) and an empty
# printer page from nubiscope; from nubiui-gallery each dialog, the bind page (empty, with
# messages, with the advertisement strip expanded, while the service is asked), the LAN search finding the three printers, the job
# details window (full, filtered, empty), the job result notice (one job, a group), the About
# page, the advertisement strip (collapsed and expanded, with a sample set) and the prompts of
# the printer cards' actions over the main window.
# Nothing leaves the machine: every address is a loopback one.
set -euo pipefail
# The tray program binds the print-data ports: wait for test runs that use them, and keep them
# off while the pictures are taken (flock -o: the programs started here do not hold the lock).
if [ -z "${NUBISCOPE_PORTS_LOCKED:-}" ]; then
    NUBISCOPE_PORTS_LOCKED=1 exec flock -o /tmp/nubiscope-ports.lock "$0" "$@"
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(realpath "$2"); shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
bin=$build/bin
for program in nubiscope nubisim nubiui-gallery Driver/DriverList.ini; do
    [ -e "$bin/$program" ] || { echo "screenshots: no $bin/$program: build first" >&2; exit 1; }
done
for tool in Xvfb xdotool import trayer curl; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

out=$here/docs/screenshots
mkdir -p "$out"
work=$(mktemp -d /tmp/nubiscope-shots.XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
trayer --edge top --align right --widthtype request --height 28 --tint 0xEEEEEE --transparent false \
    --SetDockType true >/dev/null 2>&1 &
pids+=($!)
export QT_QPA_PLATFORM=xcb NUBISCOPE_TIME_SCALE=0.05
export NUBISCOPE_LAN_BIND=127.0.0.1 NUBISCOPE_LAN_TARGETS=127.0.0.2,127.0.0.3,127.0.0.4

# --- the simulated service and printers -------------------------------------------------------
"$bin/nubisim" --listen 127.0.0.1:0 --app-id 10086 --token shots --mqtt 127.0.0.1:1 --no-sign-check \
    --files "$bin/Driver" \
    --printer NB20240001,P58,127.0.0.2,0 --printer NB20240002,L80,127.0.0.3,2 \
    --printer NB20240003,P80,127.0.0.4,0 >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/sim.out" && break; sleep 0.05; done
sim=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/sim.out" | head -n1)
status() { curl -sf -X POST "$sim/_sim/printer" -d "{\"sn\":\"$1\",\"status_code\":$2,\"status_msg\":\"$3\"}" >/dev/null; }
status NB20240001 1 "就绪"
status NB20240002 2 "缺纸;纸仓盖打开;请补充纸张"
status NB20240003 4 "离线"

setup() { # folder, registry text, spooler json
    mkdir -p "$1/data/spooler" "$1/program" "$1/run"
    chmod 700 "$1/run"
    cat >"$1/program/Nubiscope.ini" <<INI
[Setting]
Spooler=embedded
[CloudServer]
Address=$sim
ApiPath=mcp/v2/sys
ADServer=$sim
[DriverServer]
Address=$sim
[Credentials]
AppID=10086
Token=shots
INI
    # The shipped catalogue: the program unpacks it into the data folder at start, and the
    # printers below on its drivers count as our driver instances.
    cp -r "$bin/Driver" "$1/program/Driver"
    printf '%s' "$2" >"$1/data/Nubiscope.ini"
    printf '%s' "${3//@DATA@/$1/data}" >"$1/data/spooler/spooler.json"
}
registry=$'[CloudPrinter]\r\nCloudPrinterCount=3\r\n'
n=1
for entry in "NB20240001|前台票据打印机" "NB20240002|后厨标签打印机" "NB20240003|仓库打印机"; do
    registry+=$(printf '[CloudPrinter%02d]\r\nSN=%s\r\nSrcLocalPort=%d\r\nCloudPrinterName=%s\r\n' \
        "$n" "${entry%%|*}" $((9100 + n)) "${entry#*|}")$'\r\n'
    n=$((n + 1))
done
spooler='{"format":1,"generation":1,"nextJob":1,
 "ports":[{"name":"Nubiport001","host":"127.0.0.1","port":9101},{"name":"Nubiport002","host":"127.0.0.1","port":9102},
          {"name":"Nubiport003","host":"127.0.0.1","port":9103}],
 "drivers":[{"name":"Veradyne VP-58","dataFile":"@DATA@/Driver/vp58/Win8_x64/vp58.gpd","version":"1.2.0.0","package":""},
            {"name":"Veradyne VP-80","dataFile":"@DATA@/Driver/vp80/Win8_x64/vp80.gpd","version":"1.2.0.0","package":""}],
 "printers":[
  {"name":"前台票据打印机","port":"Nubiport001","driver":"Veradyne VP-58","comment":"NB20240001","printProcessor":"winprint","online":true,"jobs":[]},
  {"name":"后厨标签打印机","port":"Nubiport002","driver":"Veradyne VP-80","comment":"NB20240002","printProcessor":"winprint","online":true,"jobs":[]}]}'

# xdotool's search joins its conditions with "or" unless told --all: a bare --pid --name also
# finds the window of any other program with that title still on screen.
window_of() { # pid -> id of that program's visible main window, once it is mapped
    local id='' _
    for _ in $(seq 400); do
        id=$(xdotool search --all --onlyvisible --pid "$1" --name '^Veradyne' 2>/dev/null | head -n1)
        [ -n "$id" ] && break
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    echo "$id"
}
# The window is looked up again right before each picture: import falls back to asking for a
# mouse click when the id it is given is gone, which would hold the script forever.
shot_window() { # pid name
    local win
    win=$(window_of "$1")
    [ -n "$win" ] || { echo "screenshots: no window of $1 for $2" >&2; exit 1; }
    timeout 60 import -window "$win" "$out/$2"
    echo "screenshots: $2"
}
shot_area() { # x y w h name
    import -window root -crop "$3x$4+$1+$2" +repage "$out/$5"
    echo "screenshots: $5"
}
# Started in this shell, not in a $(...) subshell, so that the program is this shell's child
# and stop_program can wait until its windows are gone before the next one comes up.
run_program() { # folder; sets pid
    NUBISCOPE_DATA_DIR=$1/data NUBISCOPE_PROGRAM_DIR=$1/program XDG_RUNTIME_DIR=$1/run \
        XDG_CONFIG_HOME=$1/config "$bin/nubiscope" >"$1/out" 2>&1 &
    pid=$!
    pids+=("$pid")
}
# The gallery prints where its window is once it is on screen.
gallery_geometry() { # pid what; sets gx gy gw gh
    local _
    for _ in $(seq 200); do
        grep -q '^geometry' "$work/gallery.out" && break
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    read -r _ gx gy gw gh < <(grep '^geometry' "$work/gallery.out") ||
        { echo "screenshots: no window for $2" >&2; exit 1; }
}
stop_program() { # pid
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# --- the printer page with three printers ----------------------------------------------------
setup "$work/a" "$registry" "$spooler"
run_program "$work/a"
[ -n "$(window_of "$pid")" ] || { cat "$work/a/out" >&2; echo "screenshots: no window" >&2; exit 1; }
# The statuses arrive by polling (60 s scaled) and LAN discovery; the card refresh follows.
for _ in $(seq 200); do
    grep -q '就绪' "$work/a/data/Nubiscope.log" 2>/dev/null && break
    sleep 0.1
done
sleep 4
xdotool mousemove 0 0
shot_window "$pid" printer-page-installed.png
eval "$(xdotool getwindowgeometry --shell "$(window_of "$pid")")"
xdotool mousemove $((X + 142 + 205 + 75)) $((Y + 36 + 25)) click 1
sleep 0.5
xdotool mousemove 0 0
shot_window "$pid" printer-page-not-installed.png

# --- the tray menu ---------------------------------------------------------------------------
# Over the desktop, as it is mostly used: the window's close button hides it to the tray first.
eval "$(xdotool getwindowgeometry --shell "$(window_of "$pid")")"
xdotool mousemove $((X + 880)) $((Y + 18)) click 1
for _ in $(seq 200); do
    [ -z "$(xdotool search --all --onlyvisible --pid "$pid" --name '^Veradyne' 2>/dev/null)" ] && break
    sleep 0.05
done
# trayer's visible panel is its widest window.
tray= twidth=0
for w in $(xdotool search --class trayer 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" | sed 's/^/T/')"
    [ "$TWIDTH" -gt "$twidth" ] && twidth=$TWIDTH tray=$w
done
if [ -n "$tray" ]; then
    eval "$(xdotool getwindowgeometry --shell "$tray" | sed 's/^/T/')"
    xdotool mousemove $((TX + TWIDTH / 2)) $((TY + THEIGHT / 2)) click 3
    sleep 0.6
    shot_area $((TX + TWIDTH - 220)) 0 220 130 tray-menu.png
    xdotool key Escape
    sleep 0.3
    xdotool keydown ctrl mousemove $((TX + TWIDTH / 2)) $((TY + THEIGHT / 2)) click 3
    sleep 0.6
    xdotool keyup ctrl
    shot_area $((TX + TWIDTH - 220)) 0 220 130 tray-menu-ctrl.png
    xdotool key Escape
else
    echo "screenshots: no tray host window: tray menu skipped" >&2
fi
stop_program "$pid"

# --- an empty printer page -------------------------------------------------------------------
setup "$work/b" $'[CloudPrinter]\r\nCloudPrinterCount=0\r\n' '{}'
run_program "$work/b"
[ -n "$(window_of "$pid")" ] || { cat "$work/b/out" >&2; echo "screenshots: no window" >&2; exit 1; }
sleep 1.5
xdotool mousemove 0 0
shot_window "$pid" printer-page-empty.png
stop_program "$pid"

# --- the dialogs -----------------------------------------------------------------------------
# The driver window downloads from nubisim: slowly (caught half-way), and a package it lacks.
curl -sf -X POST "$sim/_sim/script" -d '{"path":"/files/vp58.zip","chunk_bytes":50,"chunk_interval_ms":100}' >/dev/null
# The bind page asks the service about an SN that takes a long while to answer.
curl -sf -X POST "$sim/_sim/script" -d '{"path":"CheckPrinterByPCCloud","delay_ms":8000}' >/dev/null
mkdir -p "$work/gallery"
printf '[Setting]\r\nSpooler=embedded\r\n[CloudServer]\r\nAddress=%s\r\nApiPath=mcp/v2/sys\r\n[DriverServer]\r\nAddress=%s\r\n[Credentials]\r\nAppID=10086\r\nToken=shots\r\n' \
    "$sim" "$sim" >"$work/gallery/Nubiscope.ini"
for what in notice0 notice1 wait messagebox frame licence privacy printersetting \
    "installdriver $sim/files/vp58.zip" "installdriver-failed $sim/files/none.zip" search \
    bind bind-messages bind-expanded bind-lookup jobdetails jobdetails-filtered jobdetails-empty jobresult jobresult-group \
    card-delete-jobs card-delete card-delete-failed card-uninstall card-uninstall-wait card-testprint \
    card-update card-update-none card-error about strip strip-expanded password admin functest mqtttest; do
    set -- $what
    what=$1
    view=$what
    [ "$what" = installdriver-failed ] && view=installdriver
    # Each view gets a data folder (and embedded spooler) of its own, so that what one stores
    # (sample advertisements, printers, jobs) shows in no other picture. The lookup is caught
    # while it waits: its time-out stays as long as the program's own. The search is caught
    # half-way at its own pace too.
    data=$work/gallery-data/$what
    mkdir -p "$data"
    scale=$NUBISCOPE_TIME_SCALE
    # The result notice of a printed job closes itself after eleven ticks.
    case $what in bind-lookup | search | jobresult*) scale=1 ;; esac
    # The strip changes its picture every ten seconds: at the real pace it is caught between slides.
    case $what in about | strip* | bind-expanded) scale=1 ;; esac
    NUBISCOPE_TIME_SCALE=$scale NUBISCOPE_DATA_DIR=$data NUBISCOPE_PROGRAM_DIR=$work/gallery \
        "$bin/nubiui-gallery" "$view" \
        ${2:-} >"$work/gallery.out" 2>/dev/null &
    gpid=$!
    sleep 1.5
    [ "$what" = search ] && sleep 1.5
    case $what in
    notice* | wait)
        w=$(window_of "$gpid")
        [ -n "$w" ] || { echo "screenshots: no window for $what" >&2; exit 1; }
        eval "$(xdotool getwindowgeometry --shell "$w")"
        shot_area "$X" "$Y" "$WIDTH" "$HEIGHT" "dialog-$what.png"
        ;;
    *)
        gallery_geometry "$gpid" "$what"
        case $what in
        bind*) name=${what/bind/page-bind} ;;
        about) name=page-about ;;
        strip) name=strip-collapsed ;;
        strip-expanded) name=strip-expanded ;;
        *) name=dialog-$what ;;
        esac
        shot_area "$gx" "$gy" "$gw" "$gh" "$name.png"
        ;;
    esac
    kill -TERM "$gpid" 2>/dev/null || true
    wait "$gpid" 2>/dev/null || true
done
# --- the upgrade window ----------------------------------------------------------------------
# The manual check at the real time scale: the query answers from nubisim; the package comes
# slowly over https from a second nubisim whose certificate the program folder's CAFile trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
    -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
"$bin/nubisim" --listen 127.0.0.1:0 --tls-cert "$work/tls.pem" --tls-key "$work/tls.key" >"$work/tls.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'https://127' "$work/tls.out" && break; sleep 0.05; done
tls=$(grep -o 'https://127\.0\.0\.1:[0-9]*' "$work/tls.out" | head -n1)
package=$(curl -sf -X POST "$tls/_sim/file" --cacert "$work/tls.pem" -d '{"name":"Nubiscope-2.2.0.zip","size":400000}')
sha=$(sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p' <<<"$package")
curl -sf --cacert "$work/tls.pem" -X POST "$tls/_sim/script" \
    -d '{"path":"/files/Nubiscope-2.2.0.zip","chunk_bytes":4000,"chunk_interval_ms":100}' >/dev/null
mkdir -p "$work/upgrade"
# The query is signed: without credentials it is never sent and the window finds no update.
printf '[Setting]\r\nSpooler=embedded\r\n[CloudServer]\r\nAddress=%s\r\nApiPath=mcp/v2/sys\r\nCAFile=%s\r\n[Credentials]\r\nAppID=10086\r\nToken=shots\r\n' \
    "$sim" "$work/tls.pem" >"$work/upgrade/Nubiscope.ini"
offer() { # url
    local data
    data=$(printf '{"DownUrl":"%s","Version":"2.2.0","is_force":0,"sha256":"%s"}' "$1" "$sha")
    curl -sf -X POST "$sim/_sim/script" -d "$(printf '{"path":"GetUpgradeInfo","times":1,"body":{"return_code":0,"return_msg":"","return_data":%s}}' "$data")" >/dev/null
}
upgrade_shot() { # name, seconds after showing
    NUBISCOPE_TIME_SCALE=1 NUBISCOPE_DATA_DIR=$work/upgrade NUBISCOPE_PROGRAM_DIR=$work/upgrade \
        "$bin/nubiui-gallery" upgrade >"$work/gallery.out" 2>/dev/null &
    gpid=$!
    sleep "$2"
    gallery_geometry "$gpid" "upgrade $1"
    shot_area "$gx" "$gy" "$gw" "$gh" "dialog-upgrade-$1.png"
    kill -TERM "$gpid" 2>/dev/null || true
    wait "$gpid" 2>/dev/null || true
}
upgrade_shot checking 1.5 # closed before its query
offer "$tls/files/Nubiscope-2.2.0.zip"
upgrade_shot downloading 6
offer "${tls/https/http}/files/Nubiscope-2.2.0.zip"
upgrade_shot unverifiable 5
offer ""
upgrade_shot no-update 4.5
echo "screenshots: written to $out"
