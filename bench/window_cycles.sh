#!/usr/bin/env bash
# The real Korvalen window (Xvfb + openbox) through CYCLES sessions in one process against the test
# server and agent, as a user makes them: Enter twice on the connect screen (code, then password:
# the fields keep what was typed), the picture and the control channel, then "断开" (the toolbar's
# last button, clicked through XTEST). Prints the program's resident memory, threads and open files
# after each session (back on the connect screen), and at the end its resident memory at the
# start, at the end and the highest seen (sampled every 200 ms all through), so that what the
# window keeps from each session shows as growth.
#   bench/window_cycles.sh [cycles]      (default 100; as root, moves itself into a loopback-only namespace)
#   scripts/debian13.sh --run env KORVALEN_BINARY_DIR=build-debian13 bash bench/window_cycles.sh
# Figures only: the exit code says whether a run broke, not whether it was lean.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${KORVALEN_BINARY_DIR:-$SRC/build}
export KORVALEN_SOURCE_DIR=$SRC KORVALEN_BINARY_DIR=$BUILD
CYCLES=${1:-100}

if [ -z "${KORVALEN_IN_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec env KORVALEN_IN_NETNS=1 "${NS[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

source "$SRC/bench/window_session.sh"
start_korvalen
status_kb() { awk -v k="$1" '$1 == k { print $2 }' "/proc/$korvalen_pid/status"; }
start_rss=$(status_kb VmRSS:)
# The highest resident memory, sampled all through.
while kill -0 "$korvalen_pid" 2>/dev/null; do status_kb VmRSS: >>"$work/rss" 2>/dev/null || true; sleep 0.2; done &
pids+=($!)

echo "Korvalen $BUILD/src/host/Korvalen; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); RSS at start $((start_rss / 1024)) MB"
echo "cycle  connected_ms  rss_kb  threads  fds"
fill_connect_screen
failures=0
for i in $(seq 1 "$CYCLES"); do
  from=$(log_size)
  start=$(date +%s%N)
  if [ "$i" -eq 1 ]; then
    xdotool key Return
  else  # the caret is back in the code field: Enter there goes on to the password, Enter there connects
    xdotool key Return
    sleep 0.3
    xdotool key Return
  fi
  if wait_log '"t":"video_config"' "$from" 20; then
    wait_for_picture
    connected_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  else
    connected_ms=-1
    failures=$((failures + 1))
  fi
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove --window "$wid" $((WIDTH - 42)) 40 click 1  # 断开
  for _ in $(seq 1 100); do [ "$(centre_colour "$work/poll.png")" -lt 350 ] && break; sleep 0.1; done
  xdotool mousemove --window "$wid" 100 900  # clear of the form and the toolbar
  sleep 0.7  # background closes finish
  kill -0 "$korvalen_pid" 2>/dev/null || fail "the program ended in cycle $i"
  printf '%5d  %12d  %6d  %7d  %3d\n' "$i" "$connected_ms" "$(status_kb VmRSS:)" "$(status_kb Threads:)" \
    "$(ls "/proc/$korvalen_pid/fd" | wc -l)"
  [ "$i" -eq 2 ] && second_rss=$(status_kb VmRSS:)
done
end_rss=$(status_kb VmRSS:)
highest=$(sort -n "$work/rss" | tail -1)
echo "RSS start $((start_rss / 1024)) MB, after cycle 2 $((${second_rss:-0} / 1024)) MB, end $((end_rss / 1024)) MB," \
     "highest $((highest / 1024)) MB; $failures cycle(s) without control; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failures" -eq 0 ]
