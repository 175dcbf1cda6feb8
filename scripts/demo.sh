#!/usr/bin/env bash
# Starts nubiscoped in the foreground on a throw-away data folder. Ctrl-C ends it cleanly.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/bin"
work=$(mktemp -d /tmp/nubiscope-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/program" "$work/run"
chmod 700 "$work/run"

cat > "$work/program/Nubiscope.ini" <<INI
[Setting]
Spooler=embedded
INI

export NUBISCOPE_DATA_DIR="$work/data" NUBISCOPE_PROGRAM_DIR="$work/program" XDG_RUNTIME_DIR="$work/run"
echo "demo: data folder $work/data (log: $work/data/Nubiscope.log); Ctrl-C to stop"
tail -n +1 -F "$work/data/Nubiscope.log" 2>/dev/null &
tailer=$!
"$bin/nubiscoped" "$@" || true
sleep 0.2
kill "$tailer" 2>/dev/null || true
