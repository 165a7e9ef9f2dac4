#!/usr/bin/env bash
# The temporary password never leaves the process: not on standard output or error, not in the
# self-test result, not in any file under HOME (latency.jsonl among them), not in an error text,
# not in what the server and the agent log. Two self-test runs against the test server, one with
# the right password and one refused, and the real window under Xvfb, where both are typed into
# the connect screen.
# Exit 77 (skipped) while the self-test or the WebRTC engine is not built yet.
set -euo pipefail

source "$(dirname "$0")/../support/loopback_namespace.sh"
source "$(dirname "$0")/../support/gui_session.sh"  # find_window

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${KORVALEN_BINARY_DIR:-$SRC/build}
KORVALEN=$BIN/src/host/Korvalen
# Digit strings that nothing else in a run (ports, pids, time stamps, statistics) is likely to hold.
PASSWORD=908172
WRONG=273645
CODE=314159265

if ! grep -qs 'SelfTest::run' "$SRC"/src/app/services/selftest.cpp; then
  echo "SKIP: the self-test is not built yet"
  exit 77
fi
[ -x "$KORVALEN" ] || { echo "FAIL: no $KORVALEN" >&2; exit 1; }

WORK=$(mktemp -d)
[ -z "${KEEP_WORK:-}" ] || echo "work folder kept: $WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/*/tmp/korvalen-selftest.json; do
    [ -f "$f" ] && { echo "--- $f" >&2; head -c 4000 "$f" >&2; echo >&2; }
  done
  exit 1
}

/usr/bin/python3 "$SRC/tools/testbed.py" --port 0 --width 640 --height 360 --code "$CODE" \
  --password "$PASSWORD" --ready-file "$WORK/server.ready" >"$WORK/server.banner" 2>"$WORK/server.err" &
PIDS+=("$!")
for _ in $(seq 150); do [ -s "$WORK/server.ready" ] && break; sleep 0.1; done
[ -s "$WORK/server.ready" ] || fail "test server not ready: $(cat "$WORK/server.err")"
SERVER=$(jq -r .server "$WORK/server.ready")

# selftest NAME PASSWORD: one run with its own HOME and temporary folder; sets RC.
selftest() {
  local name=$1 password=$2
  mkdir -p "$WORK/$name/home" "$WORK/$name/tmp"
  RC=0
  env -i PATH="$PATH" HOME="$WORK/$name/home" TMPDIR="$WORK/$name/tmp" QT_QPA_PLATFORM=offscreen \
    KORVALEN_SELFTEST=1 KORVALEN_TEST_SERVER="$SERVER" KORVALEN_TEST_CODE="$CODE" \
    KORVALEN_TEST_PASSWORD="$password" \
    timeout 150 "$KORVALEN" >"$WORK/$name.out" 2>"$WORK/$name.err" || RC=$?
  [ "$RC" -ne 124 ] || fail "$name: the self-test did not end"
  [ -s "$WORK/$name/tmp/korvalen-selftest.json" ] || fail "$name: no result file"
  grep -q '^SELFTEST {' "$WORK/$name.out" || fail "$name: no SELFTEST line"
}
# no_secret NAME: neither password in the run's output, result or HOME tree.
no_secret() {
  local name=$1 hits
  hits=$(grep -rlaE "$PASSWORD|$WRONG" "$WORK/$name.out" "$WORK/$name.err" "$WORK/$name" || true)
  [ -z "$hits" ] || fail "$name: a password appears in: $hits"
}

selftest accepted "$PASSWORD"
no_secret accepted
accepted_ok=$(jq -r .ok "$WORK/accepted/tmp/korvalen-selftest.json")

selftest refused "$WRONG"
no_secret refused
[ "$RC" -eq 1 ] || fail "refused: exit code $RC"
jq -e '.ok == false and (.error | type == "string" and length > 0)' \
  "$WORK/refused/tmp/korvalen-selftest.json" >/dev/null || fail "refused: no error in the result"

# A refusal whose text names nothing but the server's detail; the password went only in the body.
jq -e '.error | contains("设备码或临时密码错误")' "$WORK/refused/tmp/korvalen-selftest.json" >/dev/null \
  || fail "refused: not the server's refusal text"

if [ "$accepted_ok" != true ]; then
  # The stand-in that links until the engine lands fails every call with this text.
  if jq -e '.error == "no WebRTC engine"' "$WORK/accepted/tmp/korvalen-selftest.json" >/dev/null; then
    echo "SKIP: no password leaked, but the session could not run: the WebRTC engine is not built yet"
    exit 77
  fi
  fail "accepted: the self-test failed, so not every output was exercised"
fi
jq -e '.stats_delta' "$WORK/accepted/tmp/korvalen-selftest.json" >/dev/null \
  || fail "accepted: no measurement in the result"
echo "no password in the outputs of an accepted and a refused self-test run"

# The window: the wrong password is typed and refused, then the right one, and the session runs
# until the latency log has a few lines. (The test server's banner on standard output names the
# password by design; its log and the agent's, on standard error, must not.)
requests() { curl -s "$SERVER/test/state" | jq -c "[.session_requests[] | select(.device_code == \"$CODE\") | .status]"; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
mkdir -p "$WORK/gui/home" "$WORK/gui/tmp"
# Xvfb picks a free display itself: a fixed or random number could land on another test's server;
# its own clients only, and no reset between them (tests/support/gui_session.sh, start_display).
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -nolisten unix -noreset 3>"$WORK/gui/display" >/dev/null 2>&1 &
PIDS+=("$!")
wait_for 5 test -s "$WORK/gui/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$WORK/gui/display")"
wait_for 5 xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"
openbox >/dev/null 2>&1 &
PIDS+=("$!")
before=$(requests)
env -i PATH="$PATH" HOME="$WORK/gui/home" TMPDIR="$WORK/gui/tmp" DISPLAY="$DISPLAY" \
  "$KORVALEN" >"$WORK/gui.out" 2>"$WORK/gui.err" &
gui=$!
PIDS+=("$gui")
find_window
xdotool windowactivate --sync "$wid" || true
sleep 1
xdotool key --window "$wid" Tab ctrl+a
xdotool type --delay 5 "$SERVER"
xdotool key Tab
xdotool type --delay 5 "$CODE"
xdotool key Tab
xdotool type --delay 5 "$WRONG"
xdotool key Return
refused() { [ "$(requests | jq 'map(select(. == 403)) | length')" -gt "$(jq 'map(select(. == 403)) | length' <<<"$before")" ]; }
wait_for 15 refused || fail "gui: the wrong password was not refused: $(requests)"
sleep 0.5
# The refusal leaves the keyboard focus elsewhere: click into the password field (the third
# field, in the middle of the 1280 x 800 window) and replace its text.
xdotool mousemove --window "$wid" 640 470 click 1  # through XTEST, as a user's click
xdotool key ctrl+a
xdotool type --delay 5 "$PASSWORD"
xdotool key Return
LATENCY_LOG="$WORK/gui/home/.local/share/Korvalen/latency.jsonl"
latency_lines() { [ -f "$LATENCY_LOG" ] && [ "$(wc -l <"$LATENCY_LOG")" -ge 3 ]; }
wait_for 30 latency_lines || fail "gui: no session long enough for the latency log ($(requests))"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key alt+F4  # the window manager asks the window to close
wait_for 10 eval '! kill -0 "$gui" 2>/dev/null' || fail "gui: Korvalen still running after its window closed"
grep -q '^\[KorvalenLatency\] ' "$WORK/gui.out" || fail "gui: no latency line on standard output"
hits=$(grep -rlaE "$PASSWORD|$WRONG" "$WORK/gui.out" "$WORK/gui.err" "$WORK/gui" "$WORK/server.err" || true)
[ -z "$hits" ] || fail "gui: a password appears in: $hits"
echo "no password in the window's outputs, its files or the server's and agent's logs"
