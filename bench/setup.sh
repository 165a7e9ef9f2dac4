#!/usr/bin/env bash
# Installs what the latency benchmark needs beyond the build dependencies: Debian's chromium (the
# reference receiver) and playwright-core from npm (to drive it). Idempotent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

PACKAGES=(chromium python3-gi gir1.2-gst-plugins-bad-1.0 gstreamer1.0-nice
          gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav python3-aiohttp)
# node and npm: Debian's nodejs and npm unless a node with npm is already installed.
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
