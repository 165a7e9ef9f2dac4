#!/usr/bin/env bash
# Bit-rate ramp of the browser agent's sender (headless Chromium) towards our receiver: one
# session of SECONDS (default 20) inside a loopback-only namespace, printing each second the rate
# we received (bytesReceived delta), frames, size, and the sender's own bandwidth estimate and
# encoder target. Figures, not a test. Extra testbed.py options follow, for example
#   bench/ramp.sh 20 --fps 30 --width 1920 --height 1080
# (`--agent aiortc` runs the same against the aiortc agent, which has no congestion control.)
set -euo pipefail
source "$(dirname "$0")/../tests/support/loopback_namespace.sh"
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVALEN_BINARY_DIR:-$SRC/build}
SECONDS_TO_RUN=${1:-20}; shift || true
[ -x "$BUILD/bench/ramp_bench" ] || ninja -C "$BUILD" bench/ramp_bench >/dev/null
cd "$SRC"
exec "$BUILD/bench/ramp_bench" "$SECONDS_TO_RUN" --agent browser --fps 60 "$@" 2> >(grep -v '^\[testbed\|XDG_RUNTIME_DIR' >&2) \
  | grep -v '^\[KorvalenLatency\]'
