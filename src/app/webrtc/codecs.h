#pragma once
// Codec capabilities of the installed GStreamer and their mapping to webrtcbin's codec
// preference caps.

#include "webrtc/engine_faults.h"
#include "webrtc/types.h"

#include <gst/gst.h>

namespace korvalen::webrtc {

class Codecs {
public:
    static RTCRtpCapabilities receiveCapabilities(const QString& kind);
    // Caps for add-transceiver / codec-preferences: one structure per media codec, in order, each
    // with an explicit payload type (webrtcbin drops the m-line otherwise). rtx, red and ulpfec
    // entries set the flags instead (webrtcbin derives their payloads itself; where it derives
    // retransmission for the first codec only, the caps carry one for each other codec). fec is
    // left off where webrtcbin's FEC payloads would leave a codec without retransmission. Throws
    // RTCError on an unknown codec. Caller owns the caps.
    struct Preferences {
        GstCaps* caps = nullptr;
        bool retransmission = false;
        bool fec = false;
    };
    static Preferences toCaps(const QString& kind, const std::vector<RTCRtpCodecCapability>& codecs,
                              bool rtxForFirstCodecOnly = EngineFaults::rtxForFirstCodecOnly());
    static bool isMediaCodec(const RTCRtpCodecCapability& codec);
};

}  // namespace korvalen::webrtc
