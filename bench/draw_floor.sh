#!/usr/bin/env bash
# What a 60 fps Qt Quick window costs on this machine with no video at all: draw_floor_bench on
# an Xvfb server of its own, each scene on the default scene graph (here OpenGL on Mesa's
# llvmpipe), without the depth and stencil buffers, and on Qt Quick's software (raster) scene
# graph. The floor under the latency benchmark's CPU figures for a window of that size.
#
#   bench/draw_floor.sh [--seconds 8] [--size 1280x800] [--build DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds=8
size=1280x800
build="${KORVALEN_BUILD_DIR:-$root/build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "draw_floor.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$size" =~ ^[0-9]+x[0-9]+$ ]] || { echo "draw_floor.sh: bad --seconds or --size" >&2; exit 2; }
[ -x "$build/bench/draw_floor_bench" ] || ninja -C "$build" draw_floor_bench >/dev/null

work="$(mktemp -d)"
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "draw_floor.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb

printf '%-34s %-8s %10s %12s  %s\n' "scene graph" scene "swaps/s" "CPU s/min" renderer
for variant in default no-depth-stencil software; do
  for scene in clear picture; do
    case "$variant" in
      default) env=() ;;
      no-depth-stencil) env=(QSG_NO_DEPTH_BUFFER=1 QSG_NO_STENCIL_BUFFER=1) ;;
      software) env=(QT_QUICK_BACKEND=software) ;;
    esac
    line="$(env "${env[@]}" "$build/bench/draw_floor_bench" --scene "$scene" --seconds "$seconds" --size "$size" 2>/dev/null || true)"
    /usr/bin/python3 -c '
import json, sys
variant, scene, line = sys.argv[1:4]
try:
    d = json.loads(line)
    print("%-34s %-8s %10.1f %12.1f  %s" % (variant, scene, d["swaps_per_s"], d["cpu_s_per_min"], d["renderer"]))
except ValueError:
    print("%-34s %-8s %10s" % (variant, scene, "failed"))
' "$variant" "$scene" "$line"
  done
done
