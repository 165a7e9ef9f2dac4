#!/usr/bin/env bash
# Renders the application icon (data/icons/app.korvalen.client.svg) into the PNG sizes that are
# committed beside it: the hicolor theme's 16 to 512 for Linux, 1024 for the macOS icon set (no
# SVG renderer is needed on a Mac). Run it after changing the SVG; tests/e2e/icons.sh checks that
# the committed files are what it renders. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
out=${1:-.}
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "$out/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" app.korvalen.client.svg -o "$out/hicolor/${size}x${size}/apps/app.korvalen.client.png"
done
rsvg-convert -w 1024 -h 1024 app.korvalen.client.svg -o "$out/app.korvalen.client-1024.png"
