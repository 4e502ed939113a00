#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, when it is
# missing.
set -euo pipefail

# fonts-liberation2: the program's font. The window asks for "Arial", which
# fontconfig maps to Liberation Sans (the same metrics); without it a wider
# fallback face no longer fits the connection row.
# libfontconfig-dev, libx11-dev, libxfixes-dev: the GUI tests read back the
# font face in use and the X server's current cursor.
# libbenchmark-dev: the benchmark of the serial-port probe.
packages=(build-essential cmake pkg-config libgtest-dev libbenchmark-dev libboost-dev
          libwxgtk3.2-dev xvfb xauth fonts-liberation2 libfontconfig-dev libx11-dev libxfixes-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
