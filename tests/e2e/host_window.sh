#!/usr/bin/env bash
# The host program under a real X server: its window opens at 1280 x 800 with the versioned
# title, draws the connect screen and talks to the server named in the form (the update check
# reaches the test server after the first frame). Closing the window ends the program, also when
# closed at once, while the engine still warms up. The buttons' hover and focus marks are drawn
# on the buttons on both scene graphs. On screens too small for 1280 x 800 (1366 x 768;
# 2560 x 1600 at scale 2) the whole frame, title bar included, fits the screen and stands in its
# middle.
set -euo pipefail

# Its own namespace with only loopback, always: the test server takes port 80 there, which no
# other test may hold.
if [ -z "${KORVALEN_HOST_WINDOW_NETNS:-}" ]; then
  NS=(unshare --net)
  [ "$(id -u)" -eq 0 ] || NS=(unshare --map-root-user --net)
  exec "${NS[@]}" env KORVALEN_HOST_WINDOW_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

# Its own clients only, and no reset between them (see tests/support/gui_session.sh, start_display).
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -nolisten unix -noreset 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$WORK/display")"

# The default server address has no port, so the test server listens on port 80.
/usr/bin/python3 "$SRC/tools/testbed.py" --port 80 --no-agent --ready-file "$WORK/ready" \
  --update-json '{"update_available":false}' >"$WORK/testbed.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 150); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
[ -s "$WORK/ready" ] || fail "test server not ready"

"$BIN/src/host/Korvalen" >"$WORK/korvalen.log" 2>&1 &
APP=$!
PIDS+=("$APP")

window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^Korvalen v0\.2\.8$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled 'Korvalen v0.2.8'"
geometry=$(xwininfo -id "$window")
grep -q 'Width: 1280' <<<"$geometry" || fail "window width: $geometry"
grep -q 'Height: 800' <<<"$geometry" || fail "window height: $geometry"
grep -q 'Absolute upper-left X:  160' <<<"$geometry" || fail "window not centred: $geometry"

checks=0
for _ in $(seq 100); do
  checks=$(/usr/bin/python3 -c 'import json, urllib.request
print(len(json.load(urllib.request.urlopen("http://127.0.0.1/test/state", timeout=2)).get("update_checks", [])))' \
    2>/dev/null || echo 0)
  [ "$checks" != "0" ] && break
  sleep 0.1
done
[ "$checks" = "1" ] || fail "expected one update check after the first frame, saw $checks"

# The page gets drawn in its background colour, not left black.
colour=""
for _ in $(seq 100); do
  import -window "$window" "$WORK/shot.png" 2>/dev/null || true
  colour=$(convert "$WORK/shot.png" -crop 1x1+20+20 -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -1 || true)
  [ "$colour" = "#16181D" ] && break
  sleep 0.1
done
[ "$colour" = "#16181D" ] || fail "page background is $colour"

# The buttons' marks lie on the buttons themselves, on either scene graph (the software one, which
# a software rasteriser such as Xvfb's makes the program choose, drew the style's ripple at the
# window's top-left corner): hovered, "连接" lightens and the corner keeps the page colour; Tab to
# it (server, code, password, then the button) rings it. Pointer and keys through XTEST, as a
# user's.
source "$SRC/tests/support/gui_session.sh"  # button_rows
mean_of() { convert "$1" -crop "$2" +repage -colorspace Gray -format '%[fx:int(mean*1000)]' info:; }
marks() {  # window, name of the run
  local win=$1 what=$2 top bottom corner rest lit ring_rest ring
  xdotool mousemove --window "$win" 100 700
  bottom=""
  for _ in $(seq 50); do  # drawn by now, unless the machine is very busy
    sleep 0.2
    import -window "$win" "$WORK/rest-$what.png" 2>/dev/null || true
    read -r top bottom < <(button_rows "$WORK/rest-$what.png" 2>/dev/null || true) || true
    [ -n "$bottom" ] && break
  done
  [ -n "$bottom" ] || fail "$what: no 连接 button on the connect screen"
  xdotool mousemove --window "$win" 640 $(((top + bottom) / 2))
  sleep 0.6
  import -window "$win" "$WORK/hover-$what.png"
  corner=$(convert "$WORK/hover-$what.png" -crop 400x60+0+0 +repage -scale 1x1\! -depth 8 txt:- |
    grep -o '#[0-9A-F]\{6\}' | head -1)
  [ "$corner" = "#16181D" ] || fail "$what: the window's corner is $corner while 连接 is hovered"
  rest=$(mean_of "$WORK/rest-$what.png" "300x6+490+$((top + 2))")
  lit=$(mean_of "$WORK/hover-$what.png" "300x6+490+$((top + 2))")
  [ "$lit" -gt $((rest + 20)) ] || fail "$what: 连接 does not show the hover ($rest -> $lit)"
  xdotool mousemove --window "$win" 100 700 click 1  # the page itself: the window takes the keys
  xdotool key Tab Tab Tab Tab
  sleep 0.6
  import -window "$win" "$WORK/focus-$what.png"
  ring_rest=$(mean_of "$WORK/rest-$what.png" "300x2+490+$((top - 3))")
  ring=$(mean_of "$WORK/focus-$what.png" "300x2+490+$((top - 3))")
  [ "$ring" -gt $((ring_rest + 400)) ] || fail "$what: no focus ring round 连接 ($ring_rest -> $ring)"
  echo "$what: 连接 at rows $top..$bottom hovered $rest -> $lit, the corner $corner, focused ring $ring_rest -> $ring"
}
marks "$window" software

kill -0 "$APP" || fail "Korvalen ended by itself"
# Close it as a user does: a window manager's close (Alt+F4 in openbox) sends WM_DELETE_WINDOW.
openbox >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
sleep 1
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4 2>/dev/null
for _ in $(seq 50); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "Korvalen still running after its window closed"
kill "$APP" 2>/dev/null || true
wait "$APP" 2>/dev/null || true

# Closed the moment its window is there, while the engine still warms up beside it (the
# certificate, the decoder or the rehearsal): the program ends by itself, with status 0 and
# nothing on its console but Qt's usual lines. The wait is bounded by what is left of the
# certificate, which cannot be cut short.
"$BIN/src/host/Korvalen" >"$WORK/korvalen-early.log" 2>&1 &
EARLY=$!
PIDS+=("$EARLY")
early_window=""
for _ in $(seq 200); do
  early_window=$(xdotool search --onlyvisible --name '^Korvalen v0\.2\.8$' 2>/dev/null | head -1 || true)
  [ -n "$early_window" ] && break
  sleep 0.05
done
[ -n "$early_window" ] || fail "early close: no window"
xdotool windowactivate --sync "$early_window" key --clearmodifiers alt+F4 2>/dev/null
for _ in $(seq 100); do kill -0 "$EARLY" 2>/dev/null || break; sleep 0.1; done
kill -0 "$EARLY" 2>/dev/null && fail "early close: Korvalen still running 10 s after its window closed"
early_rc=0
wait "$EARLY" || early_rc=$?
[ "$early_rc" = 0 ] || fail "early close: exit status $early_rc"
! grep -qiE 'terminate called|abort|segmentation|double free|corrupt' "$WORK/korvalen-early.log" ||
  fail "early close: $(cat "$WORK/korvalen-early.log")"

# The same marks on the OpenGL scene graph, kept with QSG_RHI_BACKEND=opengl.
QSG_RHI_BACKEND=opengl "$BIN/src/host/Korvalen" >"$WORK/korvalen-opengl.log" 2>&1 &
GL=$!
PIDS+=("$GL")
gl_window=""
for _ in $(seq 100); do
  gl_window=$(xdotool search --onlyvisible --name '^Korvalen v0\.2\.8$' 2>/dev/null | head -1 || true)
  [ -n "$gl_window" ] && break
  sleep 0.1
done
[ -n "$gl_window" ] || fail "opengl: no window"
xdotool windowactivate --sync "$gl_window" 2>/dev/null || true
sleep 1
marks "$gl_window" opengl
kill "$GL" 2>/dev/null || true
wait "$GL" 2>/dev/null || true

# The outermost window below the root: the window manager's frame around ours.
frame_of() {
  local id=$1 parent
  while :; do
    parent=$(xwininfo -tree -id "$id" | awk '/Parent window id:/ {print $4}')
    [ -z "$parent" ] || [ "$(xwininfo -tree -id "$parent" | awk '/Parent window id:/ {print $4}')" = "" ] && break
    [ "$parent" = "$(xwininfo -root | awk '/Window id:/ {print $4}')" ] && break
    id=$parent
  done
  echo "$id"
}
# Screen WxH, extra environment: the window (frame included) lies on the screen, centred.
small_screen() {
  local size=$1 sw=${1%x*} sh=${1#*x}
  shift
  : >"$WORK/display-$size"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -nolisten unix -noreset 3>"$WORK/display-$size" >"$WORK/xvfb-$size.log" 2>&1 &
  local xvfb=$!
  PIDS+=("$xvfb")
  for _ in $(seq 100); do [ -s "$WORK/display-$size" ] && break; sleep 0.1; done
  [ -s "$WORK/display-$size" ] || fail "Xvfb $size did not start"
  local display=":$(cat "$WORK/display-$size")"
  for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY=$display openbox >"$WORK/openbox-$size.log" 2>&1 &
  PIDS+=($!)
  sleep 0.5
  env DISPLAY="$display" "$@" "$BIN/src/host/Korvalen" >"$WORK/korvalen-$size.log" 2>&1 &
  local app=$!
  PIDS+=("$app")
  local client=""
  for _ in $(seq 100); do
    client=$(DISPLAY=$display xdotool search --onlyvisible --name '^Korvalen v0\.2\.8$' 2>/dev/null | head -1 || true)
    [ -n "$client" ] && break
    sleep 0.1
  done
  [ -n "$client" ] || fail "$size: no window"
  sleep 1  # the first frame, and the place it takes with the real frame
  local frame x y w h
  frame=$(DISPLAY=$display frame_of "$client")
  read -r x y w h < <(DISPLAY=$display xwininfo -id "$frame" | awk '
    /Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
    END {print x, y, w, h}')
  local cw
  cw=$(DISPLAY=$display xwininfo -id "$client" | awk '/Width:/ {print $2}')
  echo "$size $*: frame ${w}x${h}+${x}+${y}, content width $cw"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
    fail "$size: frame ${w}x${h}+${x}+${y} leaves the screen"
  [ $(( (x - (sw - x - w)) ** 2 )) -le 4 ] && [ $(( (y - (sh - y - h)) ** 2 )) -le 4 ] ||
    fail "$size: frame ${w}x${h}+${x}+${y} not centred"
  [ "$h" -gt $((sh - 40)) ] || fail "$size: the window is smaller than it needs to be: ${w}x${h}"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}
small_screen 1366x768
small_screen 2560x1600 QT_SCALE_FACTOR=2
echo "host window: ok"
