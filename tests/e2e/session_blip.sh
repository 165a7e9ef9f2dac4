#!/usr/bin/env bash
# A network blip in the real Korvalen window (Xvfb + openbox, the test agent): every UDP packet of
# the test's own namespace is dropped for 8 s, then let through again. Clicks, keys and the wheel
# made during the blip must never reach the agent; a key and a button held when it began are
# released there once the path is back; the window shows the interruption as after a failure
# (the ring, the status over the dimmed picture, the clipboard buttons disabled) and the session
# as controlled again afterwards. Prints what it measures: how old the input that reached the agent
# after the blip was, and how long after the path's return the pictures, the control and the video
# figures of latency.jsonl came back. Input goes through XTEST (no --window: those synthetic events
# never reach Qt). KORVALEN_BLIP_SHOT keeps the screenshot of the interrupted screen (by default it
# lies in the run's own folder, which a run beside it cannot overwrite while it is read).
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${KORVALEN_BINARY_DIR:-$SRC/build}
export KORVALEN_SOURCE_DIR=$SRC KORVALEN_BINARY_DIR=$BUILD

if [ -z "${KORVALEN_GUI_INSIDE:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_GUI_INSIDE=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
command -v nft >/dev/null || { echo "SKIP: nft is not installed"; exit 77; }

source "$SRC/tests/support/gui_session.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  nft delete table inet blip 2>/dev/null || true
  stop_started
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; import -window root "${TMPDIR:-/tmp}/korvalen-blip-fail.png" 2>/dev/null || true; [ -f "$work/korvalen.log" ] && tail -20 "$work/korvalen.log" >&2; exit 1; }
now() { date +%s.%N; }

export HOME=$work/home
unset XDG_DATA_HOME
mkdir -p "$HOME"
start_display 1600x1000
start_test_server

# Whether two shots differ inside box $3 (the moving test picture: pictures arrive).
moved() {
  convert "$1" -crop "$3" +repage "$work/m1.png"; convert "$2" -crop "$3" +repage "$work/m2.png"
  [ "$(compare -metric AE -fuzz 5% "$work/m1.png" "$work/m2.png" null: 2>&1 | cut -d' ' -f1)" -gt 200 ]
}

start_korvalen
fill_connect_screen
xdotool key Return
wait_for_picture
wait_log '"t":"video_config"' 0 10 || fail "no video_config: control channel not open"
sleep 2  # the control path learns the agent's rhythm

eval "$(xdotool getwindowgeometry --shell "$wid")"  # WIDTH HEIGHT
px=$((WIDTH * 3 / 10)); py=$((HEIGHT * 6 / 10))
dot="6x6+23+22"
get_icon="20x20+$((WIDTH - 202))+30"
picture_box="120x80+$((px - 60))+$((py - 40))"
moving_box="$((WIDTH / 3))x$((HEIGHT / 4))+$((WIDTH / 8))+$((HEIGHT * 5 / 8))"  # clear of the overlay
import -window "$wid" "$work/live.png"
[ "$(green_excess "$work/live.png" "$dot")" -gt 60 ] || fail "no green dot while controlled"
lit_icon=$(brightness "$work/live.png" "$get_icon")
lit_picture=$(brightness "$work/live.png" "$picture_box")

# Held when the blip begins: the left button (a drag) and Control. The pointer keeps moving,
# one pixel a step, each step's time noted: the agent's moves say which steps reached it.
xdotool mousemove --window "$wid" "$px" "$py"
sleep 0.2
from=$(log_size)
xdotool mousedown 1
xdotool keydown Control_L
wait_log '"code":"ControlLeft","key":"Control","down":true' "$from" 5 || fail "no ControlLeft down: $(agent_log "$from" | tail -5)"
wait_log '"t":"b","b":0,"down":true' "$from" 5 || fail "no left button down"
mover() {
  for i in $(seq 0 79); do
    xdotool mousemove --window "$wid" $((px - 40 + i)) "$py"
    echo "$(now) $((px - 40 + i))"
    sleep 0.025
  done
}
mover >"$work/moves.txt" &
mover_pid=$!
pids+=($mover_pid)
sleep 0.8
# One nft run, so the rule is whole at once; the blip counts from its end.
nft -f - <<'NFT'
add table inet blip
add chain inet blip out { type filter hook output priority 0 ; }
add rule inet blip out meta l4proto udp drop
NFT
blip_start=$(now)
wait "$mover_pid" || true
echo "blip begins: $(/usr/bin/python3 -c "print(round(($(now) - $blip_start) * 1000))") ms ago, pointer steps went on past it"

# 1 s into the blip: let go, click, type and scroll. None of it may ever reach the agent.
sleep 0.4
xdotool keyup Control_L
xdotool mouseup 1
for _ in 1 2 3; do xdotool click 3; sleep 0.05; done
xdotool type --delay 40 abc
xdotool click 5
sleep 1
shot=${KORVALEN_BLIP_SHOT:-$work/interrupted.png}
import -window "$wid" "$shot"
echo "screenshot: $shot"
dim_icon=$(brightness "$shot" "$get_icon")
dim_picture=$(brightness "$shot" "$picture_box")
overlay=$(convert "$shot" -gravity center -crop 160x30+0+0 +repage -colorspace HSL -channel G -separate +channel \
  -format '%[fx:int(mean*1000)]' info:)
ring=$(green_excess "$shot" "$dot")
echo "during the blip: dot green excess $ring, clipboard icon $lit_icon -> $dim_icon, picture $lit_picture -> $dim_picture, overlay saturation $overlay"
interrupted_shown=yes
[ "$ring" -lt 20 ] || interrupted_shown="no ring (green dot)"
[ $((dim_icon * 10)) -lt $((lit_icon * 6)) ] || interrupted_shown="clipboard button not disabled"
[ $((dim_picture * 10)) -lt $((lit_picture * 7)) ] || interrupted_shown="picture not dimmed"
[ $((dim_picture * 10)) -gt $((lit_picture * 2)) ] || interrupted_shown="the last picture is gone"
[ "$overlay" -lt 250 ] || interrupted_shown="no status overlay"

sleep $(/usr/bin/python3 -c "print(max(0, 8 - ($(now) - $blip_start)))")
nft delete table inet blip
blip_end=$(now)
echo "blip ends after $(/usr/bin/python3 -c "print(round($blip_end - $blip_start, 2))") s"

# Back: pictures moving, then the green dot (control).
pictures_ms=""; control_ms=""
import -window "$wid" "$work/a.png"
for _ in $(seq 1 300); do
  sleep 0.1
  import -window "$wid" "$work/b.png"
  t=$(/usr/bin/python3 -c "print(round(($(now) - $blip_end) * 1000))")
  if [ -z "$pictures_ms" ] && moved "$work/a.png" "$work/b.png" "$moving_box"; then pictures_ms=$t; fi
  if [ -z "$control_ms" ] && [ "$(green_excess "$work/b.png" "$dot")" -gt 60 ]; then control_ms=$t; fi
  [ -n "$pictures_ms" ] && [ -n "$control_ms" ] && break
  mv "$work/b.png" "$work/a.png"
done
echo "after the blip: pictures back in ${pictures_ms:-never} ms, control (green dot) in ${control_ms:-never} ms"
[ -n "$pictures_ms" ] || fail "no moving picture 30 s after the blip"
[ -n "$control_ms" ] || fail "the session is not shown as controlled 30 s after the blip"
import -window "$wid" "$work/back.png"
[ $((($(brightness "$work/back.png" "$get_icon")) * 10)) -gt $((lit_icon * 8)) ] || fail "the clipboard button stays disabled"
[ "$interrupted_shown" = yes ] || fail "the interrupted screen is not shown: $interrupted_shown"

# A middle click once the path is back (away from the pointer steps' row): how long it takes to
# reach the agent, which in-flight input of the blip would hold up.
from_click=$(log_size)
sleep 2
xdotool mousemove --window "$wid" "$px" $((py + 60))
sleep 0.1
click_at=$(now)
xdotool click 2
wait_log '"t":"b","b":1,"down":true' "$from_click" 15 || fail "a click after the blip did not reach the agent in 15 s"
sleep 0.5
agent_log "$from" timed >"$work/after.txt"
click_ms=$(/usr/bin/python3 -c "
import json, sys
for l in open(sys.argv[1]):
    ts, m = l.split(' ', 1)
    if json.loads(m) == {'t': 'b', 'b': 1, 'down': True}: print(round((float(ts) - float(sys.argv[2])) * 1000)); break
" "$work/after.txt" "$click_at")
echo "a click made $(/usr/bin/python3 -c "print(round(($click_at - $blip_end) * 1000))") ms after the blip ended reached the agent ${click_ms} ms later"
/usr/bin/python3 - "$work/after.txt" "$work/moves.txt" "$blip_start" "$blip_end" "$WIDTH" "$HEIGHT" "$py" <<'EOF' || fail "input of the blip reached the agent, or a held key or button stayed down"
import json, sys
blip_start, blip_end = float(sys.argv[3]), float(sys.argv[4])
W, H = float(sys.argv[5]), float(sys.argv[6])
log = [(float(l.split(" ", 1)[0]), json.loads(l.split(" ", 1)[1])) for l in open(sys.argv[1]) if l.strip()]
ok = True
# Made 1 s into the blip: the right clicks, "abc", the wheel, and Control's key-up (its full form).
made_in_blip = [m for ts, m in log if ts > blip_start and (
    m.get("t") == "wheel" or (m.get("t") == "b" and m.get("b") == 2) or m.get("code") in ("KeyA", "KeyB", "KeyC")
    or (m.get("code") == "ControlLeft" and m.get("down") is False and "key" in m))]
if made_in_blip:
    print("FAIL: input made during the blip reached the agent:", made_in_blip[:8]); ok = False
released = {("key" if m.get("t") == "key" else "button") for ts, m in log if ts > blip_end and m in (
    {"t": "key", "code": "ControlLeft", "down": False, "repeat": False}, {"t": "b", "b": 0, "down": False})}
if released != {"key", "button"}:
    print("FAIL: after the blip the held Control key and left button were not released:", sorted(released)); ok = False
else:
    at = min(ts for ts, m in log if ts > blip_end and m == {"t": "key", "code": "ControlLeft", "down": False, "repeat": False})
    print("control back: the held keys released on the agent %d ms after the blip ended" % round((at - blip_end) * 1000))
# The pointer steps around the blip's start: each move that reached the agent names its step,
# and so when it was made. Steps made after the path was found dead must never arrive.
s = min(W / 1280, H / 720); ox = (W - 1280 * s) / 2
steps = [(float(t), (int(x) - ox) / (1280 * s)) for t, x in (l.split() for l in open(sys.argv[2]) if l.strip())]
half = 0.5 / (1280 * s)
pointer_y = (float(sys.argv[7]) - (H - 720 * s) / 2) / (720 * s)
def made_of(x):  # the last step is also where the mouse-up's move went
    t, sx = min(steps, key=lambda st: abs(st[1] - x))
    return t if abs(sx - x) <= half and abs(steps[-1][1] - x) > half else None
moves = [(ts, made_of(m["x"])) for ts, m in log if m.get("t") == "m" and abs(m["y"] - pointer_y) < 0.01]
moves = [(ts, made) for ts, made in moves if made is not None and ts >= steps[0][0]]  # not the mouse-down's
into = [(ts, made) for ts, made in moves if made > blip_start]
kept = [(ts, made) for ts, made in moves if ts > blip_end]
print("pointer steps: %d made, %d reached the agent, %d of them made after the blip began"
      % (len(steps), len(moves), len(into)))
if kept:
    print("moves the dead path kept: %d, made %d to %d ms after the blip began, delivered up to %.1f s after it ended"
          % (len(kept), round((min(m for _, m in kept) - blip_start) * 1000),
             round((max(m for _, m in kept) - blip_start) * 1000), max(ts for ts, _ in kept) - blip_end))
latest = max((made for _, made in into), default=blip_start)
print("staleness bound: what reached the agent after the blip began was made at most %d ms after the path went dead"
      % round((latest - blip_start) * 1000))
if latest - blip_start > 0.5:
    print("FAIL: a move made %d ms into the blip reached the agent" % round((latest - blip_start) * 1000)); ok = False
sys.exit(0 if ok else 1)
EOF

# The video figures of latency.jsonl (written every second): when they came back after the blip.
latency=$(find "$HOME" -name latency.jsonl | head -1)
[ -n "$latency" ] || fail "no latency.jsonl"
/usr/bin/python3 - "$latency" "$blip_end" "${pictures_ms:-0}" <<'EOF'
import datetime, json, sys
blip_end, pictures_ms = float(sys.argv[2]), float(sys.argv[3])
back = None
for line in open(sys.argv[1]):
    r = json.loads(line)
    ts = datetime.datetime.fromisoformat(r["ts"].replace("Z", "+00:00")).timestamp()
    if ts > blip_end and r.get("inbound_video_reports", 0) > 0 and (r.get("fps_reported") or 0) > 0:
        back = ts; break
if back is None:
    print("video figures: not back in latency.jsonl after the blip (inbound_video_reports 0)")
else:
    print("video figures back in latency.jsonl (one record a second) %d ms after the blip ended; pictures seen"
          " moving %d ms after it (screenshots, a few hundred ms apart under load)" % (round((back - blip_end) * 1000), pictures_ms))
EOF
echo "PASS"
