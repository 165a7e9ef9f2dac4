#pragma once
// Which faults of GStreamer's WebRTC elements the running GStreamer has, for the workarounds that
// must apply only where their fault is present. Found by what the element does where that can be
// seen on the spot (Stats::nameCandidates reads it off each report), else by the version of the
// webrtc plugin that is loaded, since the fault shows only in a running session. Measured with
// throw-away negotiations between two webrtcbins of one process over loopback on 1.22.0 (Debian 12)
// and 1.26.2 (Debian 13); a release between the two that was not measured counts as faulty where
// the workaround's harm on a fixed one is the smaller (said at each).
//
// Faults that 1.26.2 still has, whose workarounds apply everywhere:
// - no peer certificate is held to the description's "a=fingerprint" (DtlsIdentity);
// - the connection state stays "connected" when the peer closes or dies (ConnectionHealth; 1.26
//   with libnice 0.1.22's consent checks gives "failed" ~28 s after a peer died, never
//   "disconnected");
// - with BUNDLE, each jitter buffer takes do-retransmission from the last transceiver that has a
//   known SSRC, not from its own (do-nack on every transceiver, do-retransmission in
//   JitterBuffer::configure).
// - sctpdec's stop removes its pads unguarded against a packet that is making one, whose task then
//   runs on a pad without a parent and crashes (EngineStop lets no packet in once a stop begins).

#include <QString>

namespace korvalen::webrtc {

class EngineFaults {
public:
    struct Version {
        int major = 0;
        int minor = 0;
    };
    // The loaded webrtc plugin's version (GStreamer's own where the plugin is missing); read once.
    static Version running();
    static Version parse(const QString& text);  // "1.22.0" -> {1, 22}; {0, 0} when unreadable

    // webrtcbin derives a retransmission payload ("rtx") for the offer's first codec only: 1.22.0
    // does, 1.26.2 derives one for every codec. 1.24 counts as faulty: an RTX payload too many for a
    // codec is dropped by both browser agents, none costs a key frame for every lost packet.
    static bool rtxForFirstCodecOnly(Version version = running());
};

}  // namespace korvalen::webrtc
