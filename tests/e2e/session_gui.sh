#!/usr/bin/env bash
# The real Korvalen window under Xvfb + openbox, driven with xdotool against the test server and
# agent: connect, see the picture, click, type, scroll and switch full screen, and check what the
# agent received; that nothing of what lands on the panels or closes the quality menu is sent;
# that "断开" from full screen leaves full screen; and that a killed agent brings the overlay back
# over the dimmed last picture; that back on the connect screen no field keeps a hover mark from
# before the session and Enter twice connects again (the caret is back in the code field). Every click and wheel notch goes through
# XTEST, as a user's: a wheel notch sent to the window (xdotool click --window) never reaches Qt,
# so a check made with one could not fail. Runs itself inside a network namespace
# that has only the loopback interface. KORVALEN_GUI_SHOT names the screenshot of the live session;
# the others go beside it.
set -euo pipefail
SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${KORVALEN_BINARY_DIR:-$SRC/build}
export KORVALEN_SOURCE_DIR=$SRC KORVALEN_BINARY_DIR=$BUILD

# Until the WebRTC engine is in, there is no session to drive.
if [ -f "$SRC/src/app/webrtc/placeholder_engine.cpp" ]; then
  echo "SKIP: the WebRTC engine is not in this tree yet"
  exit 0
fi

if [ -z "${KORVALEN_GUI_INSIDE:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_GUI_INSIDE=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

source "$SRC/tests/support/gui_session.sh"
work=$(mktemp -d)
shot=${KORVALEN_GUI_SHOT:-$work/session.png}
shots=$(dirname "$shot")
pids=()
trap stop_started EXIT
fail() { echo "FAIL: $*" >&2; import -window root "${TMPDIR:-/tmp}/korvalen-gui-fail.png" 2>/dev/null || true; [ -f "$work/korvalen.log" ] && tail -20 "$work/korvalen.log" >&2; exit 1; }

export HOME=$work/home
unset XDG_DATA_HOME
mkdir -p "$HOME"
start_display 1600x1000
start_test_server

# Whether the window covers the whole 1600x1000 screen ("enters") or stops covering it ("leaves")
# within 5 s; WIDTH and HEIGHT hold the last size seen.
full_screen_within() {
  for _ in $(seq 1 50); do
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    if [ "$1" = enters ]; then [ "$WIDTH" = 1600 ] && [ "$HEIGHT" = 1000 ] && return 0
    else [ "$WIDTH" != 1600 ] && return 0; fi
    sleep 0.1
  done
  return 1
}

start_korvalen

# The connect screen: server, code, password; Enter in the password field connects. The pointer
# rests on the password field meanwhile (40 px over "连接"): its hover mark must not outlive the
# session.
button_bottom=""
for _ in $(seq 1 50); do  # drawn by now, unless the machine is very busy
  import -window "$wid" "$work/form.png" 2>/dev/null || true
  read -r button_top button_bottom < <(button_rows "$work/form.png" 2>/dev/null || true) || true
  [ -n "$button_bottom" ] && break
  sleep 0.2
done
[ -n "$button_bottom" ] || fail "no 连接 button on the connect screen"
xdotool mousemove --window "$wid" 640 $((button_top - 40))
fill_connect_screen
start=$(date +%s%N)
xdotool key Return

wait_for_picture
first_frame_ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "picture on screen ${first_frame_ms} ms after Enter (includes screenshot polling)"
wait_log '"t":"video_config"' 0 10 || fail "no video_config: control channel not open"
sleep 0.5
import -window root "$shot"
echo "screenshot: $shot"

eval "$(xdotool getwindowgeometry --shell "$wid")"  # WIDTH HEIGHT
# Where the 1280 x 720 test picture lies in the window ("contain").
read -r px py ex ey < <(/usr/bin/python3 -c '
import sys
W, H = float(sys.argv[1]), float(sys.argv[2])
s = min(W / 1280, H / 720); dw, dh = 1280 * s, 720 * s
ox, oy = (W - dw) / 2, (H - dh) / 2
px, py = int(W * 0.3), int(H * 0.6)
print(px, py, round((px - ox) / dw, 5), round((py - oy) / dh, 5))' "$WIDTH" "$HEIGHT")

check_click() {  # xdotool button, remote button
  local from; from=$(log_size)
  xdotool mousemove --window "$wid" "$px" "$py"
  sleep 0.1
  xdotool click "$1"
  wait_log "\"t\":\"b\",\"b\":$2,\"down\":false" "$from" 5 || fail "no release of button $2"
  /usr/bin/python3 - "$2" "$ex" "$ey" <<EOF || fail "click $1: wrong messages"
import json, sys
msgs = [json.loads(l) for l in """$(agent_log "$from")""".splitlines()]
b, ex, ey = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
i = next(i for i, m in enumerate(msgs) if m.get("t") == "b" and m.get("down") is True)
assert msgs[i] == {"t": "b", "b": b, "down": True}, msgs[i]
move = msgs[i - 1]
assert move["t"] == "m" and abs(move["x"] - ex) < 0.002 and abs(move["y"] - ey) < 0.002, (move, ex, ey)
j = next(j for j, m in enumerate(msgs) if m.get("t") == "b" and m.get("down") is False)
assert msgs[j - 1]["t"] == "m" and msgs[j] == {"t": "b", "b": b, "down": False}, msgs[j - 1:j + 1]
print("click", b, "->", move, msgs[i], msgs[j])
EOF
}
check_click 1 0
check_click 3 2
check_click 2 1

from=$(log_size)
xdotool key --window "$wid" a
xdotool key --window "$wid" shift
xdotool key --window "$wid" KP_1
wait_log '"down":false' "$from" 5 || fail "no key messages"
sleep 0.5
keys=$(agent_log "$from" | grep '"t":"key"' || true)
grep -q '"code":"KeyA","key":"A","down":true' <<<"$keys" || fail "no KeyA down: $keys"
grep -q '"code":"KeyA","key":"A","down":false' <<<"$keys" || fail "no KeyA up"
grep -q '"code":"ShiftLeft",.*"down":true,.*"shiftKey":true' <<<"$keys" || fail "no ShiftLeft down with shiftKey"
grep -q '"code":"ShiftLeft",.*"down":false,.*"shiftKey":false' <<<"$keys" || fail "no ShiftLeft up"
kp=$(echo "$keys" | grep -v 'KeyA\|ShiftLeft\|NumLock' | head -1)
[ -n "$kp" ] || fail "no keypad key"
echo "keypad key sent as: $kp"

from=$(log_size)
xdotool mousemove --window "$wid" "$px" "$py"
xdotool click 5
wait_log '"t":"wheel"' "$from" 5 || fail "no wheel message"
wheel=$(agent_log "$from" | grep '"t":"wheel"' | head -1)
echo "wheel notch down: $wheel"
/usr/bin/python3 -c 'import json,sys; m=json.loads(sys.argv[1]); assert m["dx"] == 0 and m["dy"] > 0, m' "$wheel" \
  || fail "wheel down must scroll down"

# The panels keep what lands on them. The toolbar sits 12 px from the top right corner: 4 px of
# padding above and below its 48 px buttons, 6 px at its ends, 2 px between buttons; from the
# right "断开", full screen, send and get clipboard, then the quality menu. The pill sits 12 px
# from the top left corner; the left click on it opens the connection panel, a second one closes it.
eval "$(xdotool getwindowgeometry --shell "$wid")"
from=$(log_size)
spots=("60 25" "$((WIDTH - 60)) 14" "$((WIDTH - 15)) 40" "$((WIDTH - 67)) 40" "$((WIDTH - 117)) 40" "$((WIDTH - 240)) 66")
for spot in "${spots[@]}"; do
  read -r sx sy <<<"$spot"
  xdotool mousemove --window "$wid" "$sx" "$sy"
  sleep 0.1
  for b in 1 3 2; do xdotool click $b; done
  xdotool click 5   # a wheel notch
done
xdotool mousemove --window "$wid" 60 25 click 1  # the pill again: the connection panel closes
xdotool mousemove --window "$wid" $((WIDTH - 42)) 40 click 5  # over "断开"
sleep 0.5
leaked=$(agent_log "$from")
[ -z "$leaked" ] || fail "input over the panels reached the agent: $leaked"
echo "clicks, hover and wheel over the pill and the toolbar's padding, gaps and buttons: nothing sent"

# The quality menu: opened with a click; while it is open a wheel notch over the picture stays with
# it, and the click on the picture that closes it is the menu's. The pointer rests on its second
# item for the screenshot.
xdotool mousemove --window "$wid" $((WIDTH - 290)) 40 click 1
sleep 0.8
xdotool mousemove --window "$wid" $((WIDTH - 250)) 150
sleep 0.5
import -window "$wid" "$shots/korvalen-menu.png"
echo "screenshot: $shots/korvalen-menu.png"
from=$(log_size)
xdotool mousemove --window "$wid" "$px" "$py"
sleep 0.2
xdotool click 5
xdotool click 1
sleep 0.5
menu_leak=$(agent_log "$from" | grep '"t":"b"\|"t":"wheel"' || true)
[ -z "$menu_leak" ] || fail "the wheel or the click that closed the menu reached the agent: $menu_leak"
# Closed: the next notch is the picture's.
xdotool click 5
wait_log '"t":"wheel"' "$from" 5 || fail "no wheel message after the menu closed"
echo "a wheel notch and the click that closed the quality menu were not sent; the next notch was"

# A clipboard text larger than one message is not sent; a short note says so under the toolbar.
# The pointer rests on the button meanwhile, so its tooltip shows in the screenshot too.
# xclip returns before its claim to the clipboard has reached the display server (its background
# child sends it when it first waits for a request): on a loaded machine a click right after it
# read the text before, the 70000 bytes again, kept back. So each text is read back first.
copy() {
  printf '%s' "$1" | xclip -selection clipboard
  for _ in $(seq 1 100); do [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  fail "the clipboard never held the text the test put there"
}
copy "$(head -c 70000 /dev/zero | tr '\0' x)"
from=$(log_size)
xdotool mousemove --window "$wid" $((WIDTH - 142)) 40 click 1
sleep 1.2
import -window "$wid" "$shots/korvalen-notice.png"
echo "screenshot: $shots/korvalen-notice.png"
agent_log "$from" | grep -q '"t":"clipboard"' && fail "a clipboard text over one message was sent"
copy '剪贴板 ✓'
xdotool click 1
wait_log '"t":"clipboard","text":"剪贴板 ✓"' "$from" 5 || fail "the clipboard text was not sent"
echo "a 70000-byte clipboard text was kept back, a short one sent"

from=$(log_size)
xdotool key --window "$wid" F11
full_screen_within enters || fail "F11 did not make the window full screen (${WIDTH}x${HEIGHT})"
sleep 0.3
agent_log "$from" | grep -q '"code":"F11","key":"F11","down":true' && fail "F11 press was sent"
xdotool key --window "$wid" F11
full_screen_within leaves || fail "second F11 did not leave full screen"
echo "F11 toggled full screen and back; its press was not sent"

# A key held while the window loses activation is released towards the agent at once.
from=$(log_size)
xdotool keydown --window "$wid" ctrl
wait_log '"code":"ControlLeft","key":"Control","down":true' "$from" 5 || fail "no ControlLeft down"
xmessage -center "focus elsewhere" >/dev/null 2>&1 &
other=$!
pids+=($other)
wait_log '^{"t":"key","code":"ControlLeft","down":false,"repeat":false}$' "$from" 5 \
  || fail "no release of the held key when the window was deactivated"
xdotool keyup ctrl
kill "$other" 2>/dev/null || true
echo "a held Control key was released when the window lost activation"

# "断开", the last toolbar button (top right), pressed in full screen, ends the session, leaves full
# screen and brings the connect screen back.
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key --window "$wid" F11
full_screen_within enters || fail "F11 did not make the window full screen before 断开"
xdotool mousemove --window "$wid" $((WIDTH - 42)) 40 click 1
full_screen_within leaves || fail "the connect screen was left in full screen after 断开"
echo "断开 in full screen left full screen (${WIDTH}x${HEIGHT})"
sleep 0.5
back=""
for _ in $(seq 1 50); do
  if [ "$(centre_colour "$work/poll.png")" -lt 350 ]; then back=yes; break; fi
  sleep 0.1
done
[ -n "$back" ] || fail "the picture is still there after 断开"
# The connect button is back in its enabled green: the greenest row of a strip down the middle.
import -window "$wid" "$work/connect.png"
green=$(convert "$work/connect.png" -crop 40x400+620+300 +repage -scale 1x400\! -depth 8 txt:- |
  awk -F'[(,)]' 'NR > 1 { g = $4 - $3; if (g > m) m = g } END { print m + 0 }')
[ "$green" -gt 60 ] || fail "connect button not ready after 断开 (green excess $green)"
echo "断开 brought back the connect screen with the button ready"
# The password field, under the pointer when the session began, shows no hover any more: the form
# looks the same once the pointer has passed over every field and left (but for the caret's blink,
# a few pixels). The pointer rests on "断开"'s place meanwhile, clear of the form.
sleep 0.5
import -window "$wid" "$work/back.png"
for y in $(seq 150 10 $((button_top - 5))); do xdotool mousemove --window "$wid" 640 "$y"; sleep 0.02; done
xdotool mousemove --window "$wid" 100 $((button_bottom + 60))
sleep 0.5
import -window "$wid" "$work/swept.png"
changed=$(compare -metric AE -fuzz 10% "$work/back.png" "$work/swept.png" null: 2>&1 | awk '{ printf "%d", $1 }' || true)
echo "back on the connect screen: $changed pixels change once the pointer has passed over the fields"
[ "${changed:-0}" -lt 150 ] || fail "a field keeps its hover mark from before the session ($changed pixels)"

# Closing the window during a session ends the program cleanly. The next session starts from the
# keyboard: the caret is back in the code field, Enter there goes on to the password field, Enter
# there connects.
from=$(log_size)
xdotool key Return
sleep 0.3
xdotool key Return
live=no
wait_log '"t":"video_config"' "$from" 10 && live=yes
[ "$live" = yes ] || fail "Enter twice on the connect screen after the session did not connect"
# The agent dies: once the connection has failed, the overlay is back with the status over the
# dimmed last picture, the ring replaces the green dot and the clipboard buttons are disabled.
if [ "$live" = yes ]; then
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  dot="6x6+23+22"
  get_icon="20x20+$((WIDTH - 202))+30"
  picture_box="120x80+$((px - 60))+$((py - 40))"
  import -window "$wid" "$work/live.png"
  [ "$(green_excess "$work/live.png" "$dot")" -gt 60 ] || fail "no green dot while controlled"
  lit_icon=$(brightness "$work/live.png" "$get_icon")
  lit_picture=$(brightness "$work/live.png" "$picture_box")
  /usr/bin/python3 -c 'import json,sys,urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1] + "/test/agent/restart", data=b"{}", headers={"Content-Type": "application/json"}), timeout=10)' "$server"
  ring=""
  for _ in $(seq 1 180); do
    import -window "$wid" "$work/dead.png"
    if [ "$(green_excess "$work/dead.png" "$dot")" -lt 20 ]; then ring=yes; break; fi
    sleep 0.5
  done
  [ -n "$ring" ] || fail "the dot stayed green 90 s after the agent was killed"
  sleep 0.5
  import -window "$wid" "$shots/korvalen-failed.png"
  echo "screenshot: $shots/korvalen-failed.png"
  dim_icon=$(brightness "$shots/korvalen-failed.png" "$get_icon")
  dim_picture=$(brightness "$shots/korvalen-failed.png" "$picture_box")
  overlay=$(convert "$shots/korvalen-failed.png" -gravity center -crop 160x30+0+0 +repage -colorspace HSL \
    -channel G -separate +channel -format '%[fx:int(mean*1000)]' info:)
  echo "after the agent died: clipboard icon $lit_icon -> $dim_icon, picture $lit_picture -> $dim_picture, overlay saturation $overlay"
  [ $((dim_icon * 10)) -lt $((lit_icon * 6)) ] || fail "the clipboard button is not disabled"
  [ $((dim_picture * 10)) -lt $((lit_picture * 7)) ] || fail "the picture is not dimmed"
  [ $((dim_picture * 10)) -gt $((lit_picture * 2)) ] || fail "the last picture is gone"
  [ "$overlay" -lt 250 ] || fail "no status overlay in the centre (saturation $overlay)"
fi

xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key alt+F4  # the window manager asks the window to close
for _ in $(seq 1 100); do kill -0 "$korvalen_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$korvalen_pid" 2>/dev/null && fail "Korvalen still running 10 s after its window closed"
code=0
wait "$korvalen_pid" || code=$?
[ "$code" = 0 ] || fail "Korvalen exited with $code after its window closed (session live: $live)"
echo "closing the window (session live: $live) ended the program with exit code 0"
echo "PASS"
