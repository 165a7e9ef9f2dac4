// Stand-in definitions until the engine over webrtcbin lands. Every operation fails.
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

namespace korvalen::webrtc {

struct RTCVideoRenderer::Impl { QPointer<QVideoSink> sink; };
RTCVideoRenderer::RTCVideoRenderer(QObject* parent) : QObject(parent), _impl(new Impl) {}
RTCVideoRenderer::~RTCVideoRenderer() { delete _impl; }
QCoro::Task<void> RTCVideoRenderer::initialize() { co_return; }
MediaStream* RTCVideoRenderer::srcObject() const { return nullptr; }
void RTCVideoRenderer::setSrcObject(MediaStream*) {}
int RTCVideoRenderer::videoWidth() const { return 0; }
int RTCVideoRenderer::videoHeight() const { return 0; }
QVideoSink* RTCVideoRenderer::videoSink() const { return _impl->sink; }
void RTCVideoRenderer::setVideoSink(QVideoSink* sink) { _impl->sink = sink; emit videoSinkChanged(); }
void RTCVideoRenderer::dispose() {}

RTCDataChannel::~RTCDataChannel() = default;
RTCRtpTransceiver::~RTCRtpTransceiver() = default;
RTCPeerConnection::RTCPeerConnection(QObject* parent) : QObject(parent) {}
RTCPeerConnection::~RTCPeerConnection() = default;
QCoro::Task<RTCPeerConnection*> RTCPeerConnection::create(Json, QObject*) {
    throw RTCError("no WebRTC engine");
    co_return nullptr;
}

}  // namespace korvalen::webrtc
