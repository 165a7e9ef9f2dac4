#include "webrtc/codec_order.h"

#include <QPointer>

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

QCoro::Task<void> preferH264(RTCRtpTransceiver* transceiver) {
    QPointer<RTCRtpTransceiver> target(transceiver);
    try {
        auto capabilities = co_await RTCRtpReceiver::getCapabilities(QStringLiteral("video"));
        if (capabilities.codecs.empty() || !target) co_return;
        co_await target->setCodecPreferences(sortH264First(std::move(capabilities.codecs)));
    } catch (...) {
        // The component's default codec order is used instead.
    }
}

}  // namespace korvalen::webrtc
