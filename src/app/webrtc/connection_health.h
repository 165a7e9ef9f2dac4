#pragma once
// Derives honest W3C connection and ICE states. webrtcbin reports neither a peer that closed nor
// one that died in time: its connection state stays "connected" (1.22.0 for good; 1.26.2 with
// libnice's consent checks says "failed" 28 s after the peer stopped, never "disconnected"), so this
// applies on every version. So, as browsers do with consent
// freshness, a connection that hears nothing from its peer (no packet of any kind, an RTCP BYE, a
// closed DTLS transport, an SCTP error) is "disconnected" after a few seconds and "failed" when
// nothing comes back; packets arriving again make it "connected" again.

#include "webrtc/types.h"

#include <gst/webrtc/webrtc.h>

#include <cstdint>

namespace korvalen::webrtc {

class ConnectionHealth {
public:
    static constexpr int64_t kSilenceUs = 3'000'000;   // -> "disconnected"
    static constexpr int64_t kGiveUpUs = 30'000'000;   // silence since the last packet -> "failed"

    void engineState(GstWebRTCPeerConnectionState state) { _engine = state; }
    void engineIceState(GstWebRTCICEConnectionState state) { _engineIce = state; }
    void dtlsState(GstWebRTCDTLSTransportState state, int64_t nowUs);
    void peerLeft(int64_t nowUs);      // RTCP BYE, sender timeout, SCTP association error
    void packetArrived(int64_t nowUs); // any packet from the peer
    void close() { _closed = true; }

    struct States {
        RTCPeerConnectionState connection;
        RTCIceConnectionState ice;
        bool operator==(const States&) const = default;
    };
    States evaluate(int64_t nowUs);

private:
    GstWebRTCPeerConnectionState _engine = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    GstWebRTCICEConnectionState _engineIce = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    int64_t _lastPacketUs = 0;
    int64_t _leftAtUs = 0;  // the peer said it left (or its transport closed)
    bool _dtlsFailed = false;
    bool _failed = false;   // sticky: no way back without an ICE restart
    bool _closed = false;
};

}  // namespace korvalen::webrtc
