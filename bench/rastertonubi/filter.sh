#!/usr/bin/env bash
# Receipt printer filter benchmark: pages per second of rastertonubi (CUPS raster to ESC/POS)
# against the rendering step before it (cupsfilter with the VP-80 PPD, PDF to CUPS raster).
#
#   bench/rastertonubi/filter.sh [--build DIR] [--pages N] [--runs N]
#
# Also the filter's peak memory on a 2 m receipt (GNU time). Needs rastertonubi (built in DIR,
# default ./build), cupsfilter (cups-filters) and gs. Runs locally only; no printing system
# daemon is involved.
set -euo pipefail

build=build
pages=50
runs=3
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
filter=$(realpath "$build/bin/rastertonubi")
ppd="$here/../../Driver/packages/vp80/vp80/Win8_x64/vp80.ppd"
[ -x "$filter" ] || { echo "no $build/bin/rastertonubi: build first" >&2; exit 1; }
cupsfilter=$(command -v cupsfilter || echo /usr/sbin/cupsfilter)
[ -x "$cupsfilter" ] || { echo "cupsfilter is missing (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nubi-filter.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A receipt-like document: text lines, a grey bar and a black box on every page.
{
    echo '%!PS'
    echo '<< /PageSize [204 567] >> setpagedevice'
    for ((p = 1; p <= pages; p++)); do
        echo '/Courier findfont 9 scalefont setfont'
        for ((l = 0; l < 40; l++)); do echo "6 $((550 - l * 12)) moveto (Page $p line $l 1234567890 ABCDEFG) show"; done
        echo '0.5 setgray 6 40 190 20 rectfill 0 setgray 60 70 60 60 rectfill showpage'
    done
} >"$work/doc.ps"
gs -q -sDEVICE=pdfwrite -o "$work/doc.pdf" "$work/doc.ps"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pps() { awk -v p="$pages" -v ns="$1" 'BEGIN { printf "%.1f", p / (ns / 1e9) }'; }

render=() filt=()
for ((r = 0; r < runs; r++)); do
    t0=$(now_ns)
    "$cupsfilter" -p "$ppd" -o PageSize=80x200mm -m application/vnd.cups-raster "$work/doc.pdf" >"$work/doc.ras" 2>/dev/null
    t1=$(now_ns)
    PPD="$ppd" "$filter" 1 bench bench 1 "" "$work/doc.ras" >"$work/doc.esc" 2>/dev/null
    t2=$(now_ns)
    render+=($((t1 - t0)))
    filt+=($((t2 - t1)))
done
r_ns=$(printf '%s\n' "${render[@]}" | median)
f_ns=$(printf '%s\n' "${filt[@]}" | median)
echo "pages: $pages, runs: $runs (medians)"
echo "rendering (PDF to raster): $(pps "$r_ns") pages/s"
echo "rastertonubi (raster to ESC/POS): $(pps "$f_ns") pages/s"
echo "ESC/POS bytes: $(stat -c %s "$work/doc.esc"), raster bytes: $(stat -c %s "$work/doc.ras")"

# Peak memory of the filter on one 2 m receipt (72 x 2000 mm, a text line every 4 mm), rendered
# straight to raster by the rasteriser's CUPS device, so that no PPD size limits the length.
if [ -x /usr/bin/time ]; then
    {
        echo '%!PS'
        echo '<< /PageSize [204 5669] >> setpagedevice /Courier findfont 9 scalefont setfont'
        for ((l = 0; l < 495; l++)); do echo "6 $((5660 - l * 11)) moveto (Line $l 1234567890 ABCDEFG) show"; done
        echo 'showpage'
    } >"$work/long.ps"
    gs -q -dSAFER -sDEVICE=cups -r203 -dcupsBitsPerColor=1 -dcupsColorSpace=3 -o "$work/long.ras" "$work/long.ps" 2>/dev/null
    peak=$(PPD="$ppd" /usr/bin/time -f %M "$filter" 1 bench bench 1 "" "$work/long.ras" 2>&1 >/dev/null | tail -n1)
    echo "rastertonubi peak memory on a 2 m receipt: $peak KiB (raster bytes: $(stat -c %s "$work/long.ras"))"
else
    echo "GNU time (/usr/bin/time) is missing: peak memory not measured"
fi
