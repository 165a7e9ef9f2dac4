// Stand-in definitions until the engine over webrtcbin lands. Every operation fails.
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

namespace korvalen::webrtc {

// Lets callers of the WebRTC interface link and run with no engine behind it. Peer connection
// tasks end in RTCError, while plain getters answer at once with closed, empty or null values, so
// a caller meets the failure when it awaits and not as a crash. The one piece of working state in
// the renderer is its video sink, which is kept in Impl and announced when set. Media streams and
// tracks are real QObjects that carry the ids they are given.
struct RTCVideoRenderer::Impl { QPointer<QVideoSink> sink; };
RTCVideoRenderer::RTCVideoRenderer(QObject* parent) : QObject(parent), _impl(new Impl) {}
// Impl is freed here and not in dispose(), so videoSink() can still be called after dispose(). The
// sink itself is not owned and outlives the renderer.
RTCVideoRenderer::~RTCVideoRenderer() { delete _impl; }
// The lone co_return makes this a coroutine that finishes at once: awaiting it succeeds, unlike
// the tasks of the peer connection.
QCoro::Task<void> RTCVideoRenderer::initialize() { co_return; }
MediaStream* RTCVideoRenderer::srcObject() const { return nullptr; }
void RTCVideoRenderer::setSrcObject(MediaStream*) {}
int RTCVideoRenderer::videoWidth() const { return 0; }
int RTCVideoRenderer::videoHeight() const { return 0; }
// Null before the first setVideoSink() and again once the sink is destroyed, because QPointer
// clears itself.
QVideoSink* RTCVideoRenderer::videoSink() const { return _impl->sink; }
// The sink is stored before the signal, so a handler that reads videoSink() gets the new one.
// Setting the same sink again also emits.
void RTCVideoRenderer::setVideoSink(QVideoSink* sink) { _impl->sink = sink; emit videoSinkChanged(); }
void RTCVideoRenderer::dispose() {}

RTCDataChannel::~RTCDataChannel() = default;
RTCRtpTransceiver::~RTCRtpTransceiver() = default;
// _impl stays null, so the destructor has nothing to free; code that starts to use it must
// allocate it first.
RTCPeerConnection::RTCPeerConnection(QObject* parent) : QObject(parent) {}
RTCPeerConnection::~RTCPeerConnection() = default;
QCoro::Task<RTCPeerConnection*> RTCPeerConnection::create(Json, QObject*) {
    throw RTCError("no WebRTC engine");
    // Never reached, but its presence makes the function a coroutine: the throw is then kept in
    // the task and comes out at co_await. Without it the error would leave the call itself, before
    // the caller has a task. The same holds for the other throwing tasks below.
    co_return nullptr;
}

}  // namespace korvalen::webrtc

namespace korvalen::webrtc {

// The rest of the interface, so that callers link; every operation fails or does nothing.
QString RTCDataChannel::label() const { return {}; }
QString RTCDataChannel::protocol() const { return {}; }
bool RTCDataChannel::ordered() const { return true; }
std::optional<int> RTCDataChannel::id() const { return std::nullopt; }
RTCDataChannelState RTCDataChannel::readyState() const { return RTCDataChannelState::Closed; }
// Reports failure by its result and does not throw, in line with readyState(), which is Closed
// from the start.
bool RTCDataChannel::send(const QString&) { return false; }
bool RTCDataChannel::sendBinary(const QByteArray&) { return false; }
void RTCDataChannel::close() {}

QString RTCRtpTransceiver::kind() const { return {}; }
std::optional<QString> RTCRtpTransceiver::mid() const { return std::nullopt; }
RTCRtpTransceiverDirection RTCRtpTransceiver::direction() const { return RTCRtpTransceiverDirection::Inactive; }
QCoro::Task<void> RTCRtpTransceiver::setCodecPreferences(std::vector<RTCRtpCodecCapability>) {
    throw RTCError("no WebRTC engine");
    co_return;
}
QCoro::Task<RTCRtpCapabilities> RTCRtpReceiver::getCapabilities(QString) {
    throw RTCError("no WebRTC engine");
    co_return {};
}

QCoro::Task<RTCRtpTransceiver*> RTCPeerConnection::addTransceiver(QString, RTCRtpTransceiverInit) {
    throw RTCError("no WebRTC engine");
    co_return nullptr;
}
QCoro::Task<RTCDataChannel*> RTCPeerConnection::createDataChannel(QString, RTCDataChannelInit) {
    throw RTCError("no WebRTC engine");
    co_return nullptr;
}
QCoro::Task<RTCSessionDescription> RTCPeerConnection::createOffer() {
    throw RTCError("no WebRTC engine");
    co_return {};
}
QCoro::Task<void> RTCPeerConnection::setLocalDescription(RTCSessionDescription) {
    throw RTCError("no WebRTC engine");
    co_return;
}
QCoro::Task<void> RTCPeerConnection::setRemoteDescription(RTCSessionDescription) {
    throw RTCError("no WebRTC engine");
    co_return;
}
QCoro::Task<void> RTCPeerConnection::addIceCandidate(RTCIceCandidate) {
    throw RTCError("no WebRTC engine");
    co_return;
}
QCoro::Task<RTCStatsReport> RTCPeerConnection::getStats() {
    throw RTCError("no WebRTC engine");
    co_return {};
}
std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const { return std::nullopt; }
std::optional<RTCSessionDescription> RTCPeerConnection::remoteDescription() const { return std::nullopt; }
// Closed before and after close(), so a caller that polls the state never sees a connection in
// progress.
RTCPeerConnectionState RTCPeerConnection::connectionState() const { return RTCPeerConnectionState::Closed; }
RTCIceConnectionState RTCPeerConnection::iceConnectionState() const { return RTCIceConnectionState::Closed; }
std::vector<RTCRtpTransceiver*> RTCPeerConnection::getTransceivers() const { return {}; }
void RTCPeerConnection::close() {}

MediaStreamTrack::MediaStreamTrack(QString id, QString kind, QObject* parent)
    : QObject(parent), _id(std::move(id)), _kind(std::move(kind)) {}
MediaStream::MediaStream(QString id, QObject* parent) : QObject(parent), _id(std::move(id)) {}
void MediaStream::addTrack(MediaStreamTrack* track) { _tracks.emplace_back(track); }
std::vector<MediaStreamTrack*> MediaStream::getTracks() const { return {}; }
std::vector<MediaStreamTrack*> MediaStream::getVideoTracks() const { return {}; }
// The label becomes the stream's id. Each call makes a new object, even for a repeated label; with
// a null parent the caller must delete it.
MediaStream* createLocalMediaStream(const QString& label, QObject* parent) { return new MediaStream(label, parent); }

// A string literal lives as long as the program, so callers may keep the pointer and must not free
// it.
const char* toString(RTCPeerConnectionState) { return ""; }
const char* toString(RTCIceConnectionState) { return ""; }
const char* toString(RTCDataChannelState) { return ""; }
const char* toString(RTCRtpTransceiverDirection) { return ""; }
const char* nativeName(RTCPeerConnectionState) { return ""; }
const char* nativeName(RTCIceConnectionState) { return ""; }

}  // namespace korvalen::webrtc
