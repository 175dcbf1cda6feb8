#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with. Idempotent.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang-format git clang libclang-rt-14-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev qt6-svg-dev qt6-translations-l10n
    liblog4cplus-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
    libmosquitto-dev mosquitto mosquitto-clients
    libarchive-dev libarchive-tools nlohmann-json3-dev libpugixml-dev libcpp-httplib-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    cups cups-client cups-daemon libcups2-dev cups-filters poppler-utils pkexec
    iproute2 procps psmisc socat curl openssl xvfb xauth fonts-wqy-microhei
    trayer xdotool imagemagick lintian
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
