#!/usr/bin/env bash
# Slow (about 50 s): an agent that never answers the offer. The self-test gives up after its 45 s
# readiness limit with "ok" false and no error, measures nothing, sends no move, and exits 1.
set -euo pipefail
. "$(dirname "$0")/../support/selftest_lib.sh"
start_testbed --agent-answer never

run_selftest never KORVALEN_TEST_PASSWORD="$PASSWORD"
[ "$RC" = 1 ] || fail "exited $RC"
check '.ok == false and .connected == false and .control_open == false and .ontrack == false'
check '(has("error") or has("stats") or has("stats_delta") or has("sent_mouse_move")) | not'
check '.ready_ms >= 45000 and .video_width == 0 and .signal_counts.answer == null'
check '.pc_state == "" or (.pc_state | startswith("RTCPeerConnectionState."))'
check '[keys_unsorted[]] | .[-1] == "ok"'
echo "selftest without an answer: ok"
