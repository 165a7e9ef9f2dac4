#!/usr/bin/env bash
# What the connection panel costs: the Korvalen window under Xvfb + openbox in a session with the
# test agent, its process CPU time over windows of SECONDS with the panel closed and open in
# turn (ROUNDS of each), the panel switched by a real click on the status pill.
#   bench/connection_panel.sh [SECONDS=20] [ROUNDS=3]      (TESTBED_ARGS: e.g. "--fps 60")
# Prints one line per window and the means; figures only, the exit code says whether a run broke.
set -euo pipefail
source "$(dirname "$0")/../tests/support/loopback_namespace.sh"
source "$(dirname "$0")/../tests/support/gui_session.sh"
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVALEN_BUILD_DIR:-$SRC/build}
SECONDS_PER_WINDOW=${1:-20}
ROUNDS=${2:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/korvalen.log" ] && grep -v KorvalenLatency "$work/korvalen.log" | tail -20 >&2; exit 1; }

export HOME=$work/home XDG_DATA_HOME=$work/home/data
mkdir -p "$HOME"
start_display 1600x1000
start_test_server ${TESTBED_ARGS:-}
start_korvalen
fill_connect_screen
xdotool key Return
for _ in $(seq 300); do grep -q '"fps_reported"' "$work/korvalen.log" && break; sleep 0.1; done
grep -q '"fps_reported"' "$work/korvalen.log" || fail "no session within 30 s"
sleep 3

# The mean brightness under the pill: the panel's dark face lowers it.
under_pill() {
  import -window "$wid" "$work/shot.png" 2>/dev/null
  convert "$work/shot.png" -crop 280x300+12+52 +repage -colorspace Gray -format '%[fx:int(mean*1000)]' info:
}
toggle() {
  xdotool mousemove --window "$wid" 30 25 click 1  # through XTEST, as a user's click
  sleep 1.5
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$korvalen_pid/stat"; }
hz=$(getconf CLK_TCK)

closed_brightness=$(under_pill)
sum_closed=0; sum_open=0
for round in $(seq "$ROUNDS"); do
  for state in closed open; do
    if [ "$state" = open ]; then toggle; [ "$(under_pill)" -lt $((closed_brightness - 20)) ] || fail "the panel did not open"; fi
    t0=$(cpu_ticks); s0=$(date +%s.%N)
    sleep "$SECONDS_PER_WINDOW"
    t1=$(cpu_ticks); s1=$(date +%s.%N)
    pct=$(awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz / (e - s) * 100 }')
    printf 'round %d, panel %-6s: Korvalen CPU %5s%% of one core\n' "$round" "$state" "$pct"
    if [ "$state" = open ]; then sum_open=$(awk -v a="$sum_open" -v b="$pct" 'BEGIN { print a + b }'); toggle
    else sum_closed=$(awk -v a="$sum_closed" -v b="$pct" 'BEGIN { print a + b }'); fi
  done
done
awk -v c="$sum_closed" -v o="$sum_open" -v n="$ROUNDS" \
  'BEGIN { printf "mean: closed %.1f%%, open %.1f%%, the open panel costs %.1f%% of one core\n", c / n, o / n, (o - c) / n }'
