#!/usr/bin/env bash
# The self-test against a second, independent agent: headless Chromium answering with its own
# WebRTC stack (testbed.py --agent browser). It picks its codec from our offer, uses its own DTLS
# certificate, reaches us through peer-reflexive candidates and ramps on our transport-wide
# feedback. Skipped (77) without chromium.
set -euo pipefail

command -v "${CHROMIUM:-chromium}" >/dev/null || { echo "browser_agent: skipped (no chromium)"; exit 77; }

. "$(dirname "$0")/../support/selftest_lib.sh"
BROWSER_FPS=30
start_testbed --agent browser --fps "$BROWSER_FPS"

run_selftest browser KORVALEN_TEST_PASSWORD="$PASSWORD"
[ "$RC" = 0 ] || fail "browser run exited $RC: $(jq -c . "$RESULT")"
check '.ok == true and .connected == true and .control_open == true and .ontrack == true'
check '.video_width == 1280 and .video_height == 720'
check '.signal_counts.answer == 1 and .signal_counts.agent_ready == 1'
# Our offer lists H.264 first; the browser sends what it takes first of it.
check '.stats.codec == "video/H264" and .stats.framesDecoded > 0'
check '.stats_delta.window_seconds >= 3 and .stats_delta.fps_measured > '"$BROWSER_FPS"' * 0.6 and .stats_delta.fps_measured < '"$BROWSER_FPS"' * 1.2'
# The browser answers our RTCP reference time reports: the round trip is measured. About 1 ms on
# an idle loopback; a busy machine (15 cores at load 40) delays both ends to 11 ms, so the bound
# only says it is a loopback figure, not a stale or absurd one. Its accuracy is checked against a
# known delay in e2e_webrtc_session_test.
check '.stats.rtt_ms > 0 and .stats.rtt_ms < 100'
check '.sent_mouse_move == true and (has("error") | not) and (has("stats_error") | not)'

STATE=$(curl -s "$SERVER/test/state")
jq -e '.agent.pc_state == "connected" and .agent.codec == "video/H264" and (.agent.user_agent | test("HeadlessChrome"))' \
  <<<"$STATE" >/dev/null || fail "agent state: $STATE"
LOG=$(curl -s "$SERVER/test/agent/log")
jq -e 'map(select(.channel == "control" and .binary == false) | .message | tojson) |
  (index("{\"t\":\"m\",\"x\":0.5,\"y\":0.5}") != null) and any(.[]; startswith("{\"t\":\"video_config\""))' \
  <<<"$LOG" >/dev/null || fail "agent log: $LOG"

echo "browser_agent: ok"
