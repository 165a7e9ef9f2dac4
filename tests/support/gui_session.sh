# Shared by the scripts that drive the real Korvalen window under Xvfb + openbox with xdotool
# against the test server and agent. Source it once the script has `work` (its temporary folder),
# `pids` (the processes stop_started ends, last first), `fail` (says why and exits), SRC and BUILD.

# Ends the processes in pids, last started first, waits for them and removes work: the script's
# exit trap (`trap stop_started EXIT`, or a cleanup of its own that ends with it).
stop_started() {
  local i pid
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# An X server of the script's own, one screen of $1 ("1600x1000"), with openbox as its window
# manager; sets DISPLAY. Xvfb picks a free display itself: a fixed or random number could land on
# another test's server. Only the namespace's own clients reach it (-nolisten unix: each test's
# namespace has a :0, and through the one /tmp/.X11-unix/X0 they all share, a client whose own
# server had gone reached this one), and it never resets (-noreset): a client connecting while
# the server reset after its last client left was refused or hung, 2 in 200 beside such a visitor.
start_display() {
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -nolisten unix -noreset 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"
  for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  pids+=($!)
}

# The test server and agent (tools/testbed.py, with extra options); sets server, code and
# password. Its output goes to $work/testbed.log.
start_test_server() {
  local ready=$work/ready.json
  /usr/bin/python3 "$SRC/tools/testbed.py" --port 0 --ready-file "$ready" "$@" >"$work/testbed.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do [ -s "$ready" ] && break; sleep 0.1; done
  [ -s "$ready" ] || fail "test server not ready"
  read -r server code password < <(/usr/bin/python3 -c \
    'import json,sys; d=json.load(open(sys.argv[1])); print(d["server"], d["code"], d["password"])' "$ready")
}

# The program's window by its title, within 15 s; sets wid. A search that meets a window going
# away (a pop-up of the starting program) ends with an X error: it looks again.
find_window() {
  wid=""
  for _ in $(seq 1 150); do
    wid=$(xdotool search --onlyvisible --name '^Korvalen v' 2>/dev/null | head -1 || true)
    [ -n "$wid" ] && return 0
    sleep 0.1
  done
  fail "no Korvalen window"
}

# The host program, its window found and activated; sets korvalen_pid and wid. Its output goes
# to $work/korvalen.log.
start_korvalen() {
  "$BUILD/src/host/Korvalen" >"$work/korvalen.log" 2>&1 &
  korvalen_pid=$!
  pids+=($korvalen_pid)
  find_window
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  sleep 1
}

# Types server, code and password into the connect screen; the Enter that connects is the
# caller's, who may want to time it.
fill_connect_screen() {
  xdotool key --window "$wid" Tab
  xdotool key --window "$wid" ctrl+a
  xdotool type --delay 5 "$server"
  xdotool key Tab
  xdotool type --delay 5 "$code"
  xdotool key Tab
  xdotool type --delay 5 "$password"
}

# The agent's control log from entry $1 on, one compact JSON message per line; with $2 "timed"
# each line begins with the message's arrival time (seconds since the epoch, on this machine).
agent_log() {
  /usr/bin/python3 - "$server" "${1:-0}" "${2:-}" <<'EOF'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen(sys.argv[1] + "/test/agent/log", timeout=5))
for entry in log[int(sys.argv[2]):]:
    line = json.dumps(entry["message"], ensure_ascii=False, separators=(",", ":"))
    print("%.3f %s" % (entry["ts"], line) if sys.argv[3] == "timed" else line)
EOF
}
log_size() { agent_log 0 | wc -l; }
wait_log() {  # pattern, from entry, seconds
  for _ in $(seq 1 $((${3:-10} * 10))); do agent_log "$2" 2>/dev/null | grep -q -- "$1" && return 0; sleep 0.1; done
  return 1
}

# Mean saturation (0-1000) of the screen's centre: the colourful test picture is far above the
# near-grey pages (about 575 against 150).
centre_colour() {
  import -window root "$1" 2>/dev/null
  convert "$1" -gravity center -crop 50%x50%+0+0 +repage -colorspace HSL -channel G -separate +channel \
    -format '%[fx:int(mean*1000)]' info:
}
# Waits up to 10 s for the test picture in the screen's centre; fails the test without it.
wait_for_picture() {
  for _ in $(seq 1 200); do
    [ "$(centre_colour "$work/poll.png")" -gt 350 ] && return 0
    sleep 0.05
  done
  fail "no picture within 10 s"
}
# Of a window screenshot $1: the mean brightness (0-1000) and the green excess (0-255) of a box
# WxH+X+Y ($2).
brightness() { convert "$1" -crop "$2" +repage -colorspace Gray -format '%[fx:int(mean*1000)]' info:; }
green_excess() { convert "$1" -crop "$2" +repage -scale 1x1\! -format '%[fx:int(255*g)-int(255*r)]' info:; }

# Where the form's filled button ("连接") lies in a screenshot $1 of the window: the first and last
# row of the longest run of the accent green (#3FB26F) down the column x = $2 (default 500, left of
# its label). Found, not assumed: the fields' heights differ between the style's versions.
button_rows() {
  convert "$1" -crop "1x10000+${2:-500}+0" +repage -depth 8 txt:- | awk -F'[ :,]+' '
    NR > 1 { y = $2; if (index($0, "#3FB26F")) { if (y != last + 1) start = y; last = y; if (last - start > best) { best = last - start; top = start } } }
    END { if (best > 0) print top, top + best }'
}
