#!/usr/bin/env bash
# The self-test mode of the real program, headless, against the test server and agent: a good run,
# a refused session, the three audio modes, a server address with a trailing slash and a run with
# many local candidates; exit codes, the result file and its console line, what the agent received
# and saw offered, and that the password shows up nowhere.
set -euo pipefail

. "$(dirname "$0")/../support/selftest_lib.sh"
start_testbed

agent_state() { curl -s "$SERVER/test/state" | jq -c .agent; }

# A good run.
run_selftest good KORVALEN_TEST_PASSWORD="$PASSWORD"
[ "$RC" = 0 ] || fail "good run exited $RC: $(jq -c . "$RESULT")"
LOG=$(curl -s "$SERVER/test/agent/log")
FRAMES=$(curl -s "$SERVER/test/agent/frames")
check '.ok == true and .connected == true and .control_open == true and .ontrack == true'
check '[keys_unsorted[]] | .[0:6] == ["code","server","session_id","audio_transceiver","audio_mode","offer_has_video"]'
check '.server == "'"$SERVER"'" and .audio_mode == "inactive" and .audio_transceiver == true'
check '.offer_has_video == true and .offer_has_audio == true'
check '.pc_state == "RTCPeerConnectionState.RTCPeerConnectionStateConnected"'
check '.ice_state | startswith("RTCIceConnectionState.RTCIceConnectionState")'
check '.video_width == 1280 and .video_height == 720'
# Every reported candidate counts; webrtcbin 1.26 (not 1.22) also reports the end of candidates,
# which counts and has no line: at most one more than the lines (under 20 of them).
check '.signal_counts.answer == 1 and .local_candidates >= 1 and
  ((([.local_candidates, 20] | min) - (.candidate_sample | length)) as $ends | $ends == 0 or $ends == 1)'
check '.stats.framesDecoded > 0 and .stats.codec == "video/H264"'
check '.session_elapsed_ms >= .ready_ms + 9000'
check '.sent_mouse_move == true and (has("error") | not) and (has("stats_error") | not)'
check '[keys_unsorted[]] | index("ok") < index("stats")'
jq -e 'map(select(.channel == "control") | .message | tojson) |
  index("{\"t\":\"video_config\",\"preset\":\"balanced\",\"fps\":60,\"maxWidth\":2560,\"maxHeight\":1440,\"bitrate\":4000000,\"minBitrate\":1500000,\"maxBitrate\":6000000}") != null and
  index("{\"t\":\"m\",\"x\":0.5,\"y\":0.5}") != null' <<<"$LOG" >/dev/null || fail "agent log: $LOG"
offered=$(agent_state | jq -c .offer_media)
[ "$offered" = '[["video","recvonly"],["audio","inactive"],["application","sendrecv"]]' ] || fail "offer sections: $offered"

# The measured frame rate is what the agent sent over the same window, not a fixed figure: a
# loaded machine slows the agent's encoder, and only a gap between the two is a fault of ours.
# The window ends when the probe move goes out, and lasts window_seconds.
SENT_FPS=$(jq -n --argjson log "$LOG" --argjson frames "$FRAMES" --slurpfile r "$RESULT" '
  ($r[0].stats_delta.window_seconds) as $w
  | ($log | map(select(.channel == "control" and .message == {"t":"m","x":0.5,"y":0.5})) | last | .ts) as $stop
  | ($frames.sent_at | map(select(. > $stop - $w and . <= $stop)) | length) / $w')
echo "frame rate over the measuring window: measured $(jq .stats_delta.fps_measured "$RESULT"), the agent sent $SENT_FPS"
check '.stats_delta.window_seconds >= 3 and '"$SENT_FPS"' > 0 and
  .stats_delta.fps_measured > '"$SENT_FPS"' * 0.85 and .stats_delta.fps_measured < '"$SENT_FPS"' * 1.15'

# A refused session: nothing but the start members, the error and "ok".
run_selftest refused KORVALEN_TEST_PASSWORD=000000
[ "$RC" = 1 ] || fail "refused run exited $RC"
check '[keys_unsorted[]] == ["code","server","error","ok"] and .ok == false and .error == "设备码或临时密码错误"'

# The audio mode decides the audio section of the offer; the good run above was the default,
# "inactive".
# mode | audio_transceiver | offer_has_audio | the offer's sections as the agent saw them
while read -r mode transceiver has_audio sections; do
  run_selftest "audio-$mode" KORVALEN_TEST_PASSWORD="$PASSWORD" KORVALEN_TEST_AUDIO="$mode"
  [ "$RC" = 0 ] || fail "run with audio mode $mode exited $RC: $(jq -c . "$RESULT")"
  check '.ok == true and .audio_mode == "'"$mode"'" and .audio_transceiver == '"$transceiver"' and .offer_has_audio == '"$has_audio"
  offered=$(agent_state | jq -c .offer_media)
  [ "$offered" = "$sections" ] || fail "audio mode $mode: offer sections $offered, expected $sections"
done <<'EOF'
0 false false [["video","recvonly"],["application","sendrecv"]]
yes true true [["video","recvonly"],["audio","recvonly"],["application","sendrecv"]]
EOF

# A server address with a trailing slash is used as given: the result names it unchanged and the
# signalling link is opened at the doubled slash.
run_selftest slash KORVALEN_TEST_PASSWORD="$PASSWORD" KORVALEN_TEST_SERVER="$SERVER/"
[ "$RC" = 0 ] || fail "run with a trailing slash exited $RC: $(jq -c . "$RESULT")"
check '.ok == true and .server == "'"$SERVER"'/"'
SID=$(jq -r .session_id "$RESULT")
path=$(curl -s "$SERVER/test/state" | jq -r --arg sid "$SID" '.sessions[] | select(.session_id == $sid) | .signal_path')
[ "$path" = "//api/signal/$SID" ] || fail "trailing slash: signalling link opened at $path"

# Many local candidates: with relay servers in the session, each gives a server-reflexive and a
# relay candidate. Every candidate counts, the sample holds the first 20 lines, in the order they
# went to the agent. (The engine takes at most 8 relay servers for its one bundled transport, so
# a loopback-only run gathers 17 and the sample is not cut here.)
curl -sf -X POST -d '{"count":8}' "$SERVER/test/relays" >/dev/null || fail "no relay servers"
run_selftest candidates KORVALEN_TEST_PASSWORD="$PASSWORD"
curl -sf -X POST -d '{"count":0}' "$SERVER/test/relays" >/dev/null
[ "$RC" = 0 ] || fail "run with relay servers exited $RC: $(jq -c . "$RESULT")"
SENT=$(agent_state | jq -c .remote_candidates)
check '.ok == true and .local_candidates > 9 and ([.candidate_sample[] | select(test(" typ relay "))] | length) > 0'
# (A candidate gathered after the result was taken still goes to the agent: it may have more.)
check '(.candidate_sample | length) as $n | $n <= ('"$SENT"' | length) and
  (.local_candidates - $n) as $ends | ($ends == 0 or $ends == 1) and .candidate_sample == ('"$SENT"' | .[0:$n])'

echo "selftest: ok"
