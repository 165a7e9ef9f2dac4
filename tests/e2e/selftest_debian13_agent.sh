#!/usr/bin/env bash
# The self-test of this build against the test agent under Debian 13's aiortc 1.11 (run from the
# Debian 13 root of scripts/debian13.sh, in the same loopback-only namespace): that aiortc offers
# only ECDHE-ECDSA suites in its DTLS ClientHello, so the handshake holds only with our ECDSA
# certificate. Skipped (77) where there is no such root (inside the root itself the whole suite
# runs against aiortc 1.11 anyway).
set -euo pipefail

SRC=${KORVALEN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
DEBIAN13=$SRC/scripts/debian13.sh
ROOT=${KORVALEN_DEBIAN13_ROOT:-/var/cache/korvalen/debian13}
if [ "$(id -u)" -ne 0 ] || [ ! -f "$DEBIAN13" ] || [ ! -e "$ROOT/.korvalen-root" ]; then
  echo "selftest_debian13_agent: skipped (no Debian 13 root at $ROOT)"; exit 77
fi

. "$(dirname "$0")/../support/selftest_lib.sh"
TESTBED_LAUNCH=(bash "$DEBIAN13" --run)
start_testbed

run_selftest debian13-agent KORVALEN_TEST_PASSWORD="$PASSWORD"
AGENT=$(curl -s "$SERVER/test/state" | jq -c .agent)
echo "agent: $(jq -c '{aiortc_version, dtls_cipher, pc_state, codec}' <<<"$AGENT")"
jq -e '.aiortc_version == "1.11.0"' <<<"$AGENT" >/dev/null || fail "not Debian 13's aiortc: $AGENT"
[ "$RC" = 0 ] || fail "run exited $RC: $(jq -c . "$RESULT")"
check '.ok == true and .connected == true and .control_open == true and .ontrack == true'
check '.video_width == 1280 and .video_height == 720 and .stats.framesDecoded > 0 and .stats.codec == "video/H264"'
jq -e '.dtls_cipher | startswith("ECDHE-ECDSA-")' <<<"$AGENT" >/dev/null || fail "the handshake was not ECDSA: $AGENT"

echo "selftest_debian13_agent: ok"
