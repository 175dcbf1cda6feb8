#!/usr/bin/env bash
# The Debian package of a build: made with CPack into a throw-away folder, its fields checked,
# unpacked with dpkg -x into a throw-away root, and the unpacked programs run from there: they
# answer --version, the daemon finds its program folder in the unpacked tree and answers
# nubiscopectl, and the user unit passes systemd-analyze verify where that is available.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
daemon=""
cleanup() {
    if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
        kill -TERM "$daemon"
        for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$daemon" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack"
fi
deb=$(ls "$work"/out/nubiscope_*.deb)
echo "package: $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = nubiscope ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libqt6core6 libqt6network6 libcurl4 libmosquitto1 liblog4cplus libarchive13 libcups2 libssl3 libc6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

# What a Debian system expects of a package. CPack calls ldconfig from the maintainer scripts
# for any library below /usr/lib, although ours lies in the private program folder where
# ldconfig never looks; that one warning is CPack's, not the package's.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh)"
lintian --suppress-tags maintscript-calls-ldconfig "$deb" 2>&1 | grep -v 'running with root privileges' >"$work/lintian.log" || true
if grep -q '^[EW]:' "$work/lintian.log"; then
    cat "$work/lintian.log" >&2
    fail "lintian"
fi

root="$work/root"
dpkg -x "$deb" "$root"
for f in usr/bin/nubiscoped usr/bin/nubiscopectl usr/lib/systemd/user/nubiscoped.service \
    usr/share/doc/nubiscope/README.md usr/share/doc/nubiscope/copyright usr/share/man/man1/nubiscopectl.1.gz; do
    [ -e "$root/$f" ] || fail "missing /$f"
done
[ -d "$root/usr/lib/nubiscope" ] || fail "missing program folder"
# What the build has besides the daemon and the client goes in too, in its place.
optional=(usr/bin/nubiscope:nubiscope usr/share/applications/nubiscope.desktop:nubiscope
    usr/lib/cups/filter/rastertonubi:rastertonubi usr/lib/nubiscope/nubitool:nubitool
    usr/lib/nubiscope/Driver/DriverList.ini:Driver/DriverList.ini
    usr/share/ppd/nubiscope/vp58.ppd:Driver/vp58.zip usr/share/ppd/nubiscope/vp80.ppd:Driver/vp80.zip)
for entry in "${optional[@]}"; do
    file=${entry%%:*} built=${entry#*:}
    if [ -e "$build/bin/$built" ]; then
        [ -e "$root/$file" ] || fail "missing /$file"
    fi
done
! find "$root" -name 'test_*' | grep -q . || fail "tests in the package"
[ ! -e "$root/usr/bin/nubisim" ] || fail "the simulator is not for users"

"$root/usr/bin/nubiscoped" --version | grep -q '^nubiscoped [0-9]' || fail "nubiscoped --version"
"$root/usr/bin/nubiscopectl" --version | grep -q '^nubiscopectl [0-9]' || fail "nubiscopectl --version"
if [ -e "$root/usr/bin/nubiscope" ]; then
    QT_QPA_PLATFORM=offscreen "$root/usr/bin/nubiscope" --version | grep -q '^nubiscope [0-9]' ||
        fail "nubiscope --version"
    grep -qx 'Exec=/usr/bin/nubiscope' "$root/usr/share/applications/nubiscope.desktop" || fail "desktop Exec"
fi

unit="$root/usr/lib/systemd/user/nubiscoped.service"
grep -qx 'ExecStart=/usr/bin/nubiscoped /S' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'Type=notify' "$unit" || fail "Type"
if command -v systemd-analyze >/dev/null; then
    # The unit as installed, its program taken from the unpacked root.
    mkdir -p "$work/units"
    sed "s#/usr/bin/nubiscoped#$root/usr/bin/nubiscoped#" "$unit" >"$work/units/nubiscoped.service"
    # It returns 0 on keys it cannot parse: any complaint counts.
    if ! systemd-analyze verify --man=no "$work/units/nubiscoped.service" >"$work/verify.log" 2>&1 ||
        [ -s "$work/verify.log" ]; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify"
    fi
    echo "systemd-analyze verify: ok"
else
    echo "systemd-analyze not available: unit not verified"
fi

# The unpacked daemon on throw-away folders, asked by the unpacked client.
mkdir -p "$work/data" "$work/run"
chmod 700 "$work/run"
export NUBISCOPE_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" NUBISCOPE_TIME_SCALE=0.01
export NUBISCOPE_LAN_TARGETS=127.0.0.2 NUBISCOPE_LAN_BIND=127.0.0.1
unset NUBISCOPE_PROGRAM_DIR NOTIFY_SOCKET
"$root/usr/bin/nubiscoped" /S >"$work/daemon.log" 2>&1 &
daemon=$!
status=""
for _ in $(seq 100); do
    if status=$("$root/usr/bin/nubiscopectl" --json status 2>/dev/null); then break; fi
    sleep 0.1
done
[ -n "$status" ] || { cat "$work/daemon.log" >&2; fail "no answer from the unpacked daemon"; }
grep -q "\"program_dir\": \"$root/usr/lib/nubiscope\"" <<<"$status" || fail "program folder: $status"
kill -TERM "$daemon"
wait "$daemon" || fail "daemon exit status $?"
daemon=""
echo "ok"
