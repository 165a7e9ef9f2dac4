#!/usr/bin/env bash
# The self-test mode of the real program, headless, against the test server and agent: a good run,
# a refused session and a run without audio; exit codes, the result file and its console line,
# what the agent received, and that the password shows up nowhere.
set -euo pipefail

. "$(dirname "$0")/../support/selftest_lib.sh"
start_testbed

# A good run.
run_selftest good KORVALEN_TEST_PASSWORD="$PASSWORD"
[ "$RC" = 0 ] || fail "good run exited $RC: $(jq -c . "$RESULT")"
check '.ok == true and .connected == true and .control_open == true and .ontrack == true'
check '[keys_unsorted[]] | .[0:6] == ["code","server","session_id","audio_transceiver","audio_mode","offer_has_video"]'
check '.server == "'"$SERVER"'" and .audio_mode == "inactive" and .audio_transceiver == true'
check '.offer_has_video == true and .offer_has_audio == true'
check '.pc_state == "RTCPeerConnectionState.RTCPeerConnectionStateConnected"'
check '.ice_state | startswith("RTCIceConnectionState.RTCIceConnectionState")'
check '.video_width == 1280 and .video_height == 720'
check '.signal_counts.answer == 1 and .local_candidates >= 1 and (.candidate_sample | length) == ([.local_candidates, 20] | min)'
check '.stats.framesDecoded > 0 and .stats.codec == "video/H264"'
check '.stats_delta.window_seconds >= 3 and .stats_delta.fps_measured > '"$FPS"' * 0.8 and .stats_delta.fps_measured < '"$FPS"' * 1.2'
check '.session_elapsed_ms >= .ready_ms + 9000'
check '.sent_mouse_move == true and (has("error") | not) and (has("stats_error") | not)'
check '[keys_unsorted[]] | index("ok") < index("stats")'
LOG=$(curl -s "$SERVER/test/agent/log")
jq -e 'map(select(.channel == "control") | .message | tojson) |
  index("{\"t\":\"video_config\",\"preset\":\"balanced\",\"fps\":60,\"maxWidth\":2560,\"maxHeight\":1440,\"bitrate\":4000000,\"minBitrate\":1500000,\"maxBitrate\":6000000}") != null and
  index("{\"t\":\"m\",\"x\":0.5,\"y\":0.5}") != null' <<<"$LOG" >/dev/null || fail "agent log: $LOG"

# A refused session: nothing but the start members, the error and "ok".
run_selftest refused KORVALEN_TEST_PASSWORD=000000
[ "$RC" = 1 ] || fail "refused run exited $RC"
check '[keys_unsorted[]] == ["code","server","error","ok"] and .ok == false and .error == "设备码或临时密码错误"'

# No audio section without an audio transceiver.
run_selftest noaudio KORVALEN_TEST_PASSWORD="$PASSWORD" KORVALEN_TEST_AUDIO=0
[ "$RC" = 0 ] || fail "run without audio exited $RC: $(jq -c . "$RESULT")"
check '.audio_transceiver == false and .audio_mode == "0" and .offer_has_audio == false and .ok == true'

echo "selftest: ok"
