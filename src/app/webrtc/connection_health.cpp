/*
 * Turns the engine's last reported states and the times of packets and departures into one pair of
 * connection and ICE states. The event methods only record; evaluate() does the judging and has to
 * be called again as time passes, since silence raises no event. Times are microseconds on one
 * clock, and 0 stands for "has not happened".
 */
#include "webrtc/connection_health.h"

#include <algorithm>

namespace korvalen::webrtc {

void ConnectionHealth::dtlsState(GstWebRTCDTLSTransportState state, int64_t nowUs) {
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) _dtlsFailed = true;
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) peerLeft(nowUs);
}

void ConnectionHealth::peerLeft(int64_t nowUs) {
    // The first sign of departure keeps its time: a BYE followed by a closed DTLS transport counts
    // from the BYE.
    if (_leftAtUs == 0) _leftAtUs = nowUs;
}

void ConnectionHealth::packetArrived(int64_t nowUs) {
    _lastPacketUs = nowUs;
    // Packets well after a goodbye mean the peer is back (a BYE can be followed by in-flight packets).
    if (_leftAtUs != 0 && nowUs - _leftAtUs > 1'500'000) _leftAtUs = 0;
}

ConnectionHealth::States ConnectionHealth::evaluate(int64_t nowUs) {
    using PC = RTCPeerConnectionState;
    using Ice = RTCIceConnectionState;
    if (_closed) return {PC::Closed, Ice::Closed};
    // Tested after _closed, so a closed connection never turns into a failed one; latching _failed
    // makes later engine states or packets irrelevant.
    if (_failed || _dtlsFailed || _engine == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
        _engineIce == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        _failed = true;
        return {PC::Failed, Ice::Failed};
    }
    Ice ice = Ice::New;
    switch (_engineIce) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: ice = Ice::New; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: ice = Ice::Checking; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: ice = Ice::Connected; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: ice = Ice::Completed; break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: ice = Ice::Disconnected; break;
    default: ice = Ice::Closed; break;
    }
    switch (_engine) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return {PC::New, ice};
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return {PC::Connecting, ice};
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return {PC::Closed, Ice::Closed};
    default: break;
    }
    // Connected (or disconnected) as far as the engine knows: judge by what we hear from the peer.
    int64_t lostSince = 0;
    if (_leftAtUs != 0) lostSince = _leftAtUs;
    else if (_lastPacketUs != 0 && nowUs - _lastPacketUs > kSilenceUs) lostSince = _lastPacketUs;
    else if (_engine == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED) lostSince = nowUs;
    if (lostSince == 0) {
        if (ice == Ice::Disconnected || ice == Ice::New || ice == Ice::Checking) ice = Ice::Connected;
        return {PC::Connected, ice};
    }
    // Silence counts from the last packet when that came before the loss: last packet at 10 s and
    // BYE at 12 s give "failed" just after 40 s, not 42 s.
    const int64_t silentSince = _lastPacketUs != 0 ? std::min(lostSince, _lastPacketUs) : lostSince;
    if (nowUs - silentSince > kGiveUpUs) {
        _failed = true;
        return {PC::Failed, Ice::Failed};
    }
    return {PC::Disconnected, Ice::Disconnected};
}

}  // namespace korvalen::webrtc
