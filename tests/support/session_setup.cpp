#include "support/session_setup.h"

#include "support/async.h"
#include "webrtc/codec_order.h"

namespace korvalen::test {

using namespace korvalen::webrtc;

RTCDataChannel* SessionSetup::addMedia(RTCPeerConnection* pc) {
    RTCRtpTransceiver* video = pc->addTransceiver(QStringLiteral("video"), {RTCRtpTransceiverDirection::RecvOnly});
    video->setCodecPreferences(sortH264First(RTCRtpReceiver::getCapabilities(QStringLiteral("video")).codecs));
    pc->addTransceiver(QStringLiteral("audio"), {RTCRtpTransceiverDirection::Inactive});
    RTCDataChannelInit init;
    init.ordered = true;
    init.protocol = QStringLiteral("sctp");
    init.id = 0;
    return pc->createDataChannel(QStringLiteral("korvalen-control"), init);
}

MediaStream* SessionSetup::streamOf(const RTCTrackEvent& event, const QString& idPrefix, QObject* parent) {
    if (!event.streams.empty() && event.streams.front()) return event.streams.front();
    MediaStream* stream = createLocalMediaStream(idPrefix + event.track->id(), parent);
    stream->addTrack(event.track);
    return stream;
}

QString SessionSetup::candidateSignal(const RTCIceCandidate& c) {
    Json message{{"type", "candidate"}, {"candidate", c.candidate ? Json(c.candidate->toStdString()) : Json()}};
    message["sdpMid"] = c.sdpMid ? Json(c.sdpMid->toStdString()) : Json();
    message["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json();
    return QString::fromStdString(message.dump());
}

RTCIceCandidate SessionSetup::candidateOf(const Json& message) {
    RTCIceCandidate candidate;
    candidate.candidate = QString::fromStdString(message.value("candidate", ""));
    if (message.contains("sdpMid") && message["sdpMid"].is_string())
        candidate.sdpMid = QString::fromStdString(message["sdpMid"].get<std::string>());
    if (message.contains("sdpMLineIndex") && message["sdpMLineIndex"].is_number())
        candidate.sdpMLineIndex = message["sdpMLineIndex"].get<int>();
    return candidate;
}

}  // namespace korvalen::test
