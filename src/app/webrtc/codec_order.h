#pragma once
// The receive codec preference shared by the session and the self-test: every H.264 entry first,
// nothing removed.

#include "webrtc/rtp_transceiver.h"
#include "webrtc/types.h"

#include <vector>

namespace korvalen::webrtc {

// True when the codec's MIME type, lower-cased, is "video/h264" (any profile or packetisation).
bool isH264(const RTCRtpCodecCapability& codec);

// A copy of the list with every H.264 entry before every other one; the order inside each group
// is kept. Retransmission, redundancy and FEC entries stay behind H.264.
std::vector<RTCRtpCodecCapability> sortH264First(std::vector<RTCRtpCodecCapability> codecs);

// Asks for the video receive capabilities and sets them, H.264 first, as the transceiver's codec
// preferences. An empty list or any failure leaves the preferences as they were, silently.
void preferH264(RTCRtpTransceiver* transceiver) noexcept;

}  // namespace korvalen::webrtc
