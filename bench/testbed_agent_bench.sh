#!/usr/bin/env bash
# How fast the test agent generates and encodes its picture: for each size and rate, one session
# with the aiortc test client, frames_sent sampled over a window after a warm-up.
# Prints one line per case. Usage: bench/testbed_agent_bench.sh [seconds] [WxH@FPS[:codec] ...]
# Extra testbed.py options in TESTBED_ARGS (for example "--x264-preset ultrafast").
set -euo pipefail
source "$(dirname "$0")/../tests/support/loopback_namespace.sh"
SRC=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
WINDOW=${1:-8}; shift || true
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(1280x720@30 1920x1080@30 1920x1080@60 1280x720@60 1920x1080@30:vp8)
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

for c in "${CASES[@]}"; do
  size=${c%@*}; rest=${c#*@}; fps=${rest%%:*}; codec=h264
  [ "$rest" = "${rest#*:}" ] || codec=${rest#*:}
  rm -f "$WORK/ready"
  "$PY" "$SRC/tools/testbed.py" --width "${size%x*}" --height "${size#*x}" --fps "$fps" --codec "$codec" \
    ${TESTBED_ARGS:-} --ready-file "$WORK/ready" >/dev/null 2>"$WORK/server.err" &
  server=$!
  for _ in $(seq 150); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
  url=$(jq -r .server "$WORK/ready")
  "$PY" "$SRC/tools/testbed_client.py" --server "$url" --code 123456789 --password 654321 \
    --frames 0 --hold $((WINDOW + 4)) --timeout 10 >/dev/null &
  client=$!
  sleep 3
  read -r f1 t1 c1 < <(curl -s "$url/test/state" | jq -r '"\(.agent.frames_sent) \(now) \(.agent.cpu_seconds)"')
  sleep "$WINDOW"
  read -r f2 t2 c2 < <(curl -s "$url/test/state" | jq -r '"\(.agent.frames_sent) \(now) \(.agent.cpu_seconds)"')
  read -r rate cpu < <(awk -v a="$f1" -v b="$f2" -v s="$t1" -v e="$t2" -v c="$c1" -v d="$c2" \
    'BEGIN { printf "%.1f %.0f\n", (b - a) / (e - s), (d - c) / (e - s) * 100 }')
  printf 'agent %-10s %-4s target %3s fps: %6s fps generated+encoded, agent CPU %s%% of one core\n' \
    "$size" "$codec" "$fps" "$rate" "$cpu"
  wait "$client" || true
  kill "$server"; wait "$server" || true
done
