#include "webrtc/codec_order.h"

#include <algorithm>

namespace korvalen::webrtc {

bool isH264(const RTCRtpCodecCapability& codec) {
    return codec.mimeType.toLower() == QLatin1String("video/h264");
}

std::vector<RTCRtpCodecCapability> sortH264First(std::vector<RTCRtpCodecCapability> codecs) {
    std::stable_sort(codecs.begin(), codecs.end(),
                     [](const auto& a, const auto& b) { return isH264(a) && !isH264(b); });
    return codecs;
}

void preferH264(RTCRtpTransceiver* transceiver) noexcept {
    if (!transceiver) return;
    try {
        auto capabilities = RTCRtpReceiver::getCapabilities(QStringLiteral("video"));
        if (capabilities.codecs.empty()) return;
        transceiver->setCodecPreferences(sortH264First(std::move(capabilities.codecs)));
    } catch (...) {
        // The component's default codec order is used instead.
    }
}

}  // namespace korvalen::webrtc
