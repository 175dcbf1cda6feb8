#!/usr/bin/env bash
# Builds the Debian package from this checkout: a Release build without tests in
# build-package/ (or the folder given), then CPack. Prints the package's path.
#   scripts/package.sh && sudo apt install ./build-package/nubiscope_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DNUBI_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/nubiscope_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/nubiscope_*.deb
