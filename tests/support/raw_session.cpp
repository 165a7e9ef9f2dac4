/*
 * Plays one side of a WebRTC session step by step, with a WebSocket carrying the signalling. The
 * calls go in order: connectTo() opens the socket, open() builds the peer connection, and offer()
 * describes it and sends the result. From then on _onText() feeds the other side's answer and
 * candidates into the connection, and the outcomes come back as signals. The session may be
 * destroyed while a coroutine is suspended, so the coroutines hold a QPointer and test it before
 * touching members again.
 */
#include "support/raw_session.h"

#include "services/signal_messages.h"
#include "webrtc/codec_order.h"

#include <QCoro/QCoroSignal>

#include <chrono>
#include <stdexcept>

namespace korvalen::test {

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// Arguments of awaited calls are named first: g++ 12 destroys a temporary in a co_await
// expression twice.
QCoro::Task<void> applyAnswerOn(QPointer<RawSession> self, QString sdp) {
    try {
        const RTCSessionDescription answer{QStringLiteral("answer"), std::move(sdp)};
        // A QCoro task runs at once up to its first suspension, so self is still alive here; after
        // the await it may not be. open() must have made the connection before.
        co_await self->pc()->setRemoteDescription(answer);
        if (self) emit self->answerApplied();
    } catch (const RTCError& error) {
        if (self) emit self->answerFailed(QString::fromUtf8(error.what()));
    }
}

// Only a failure is reported; a candidate that is accepted gives no signal.
QCoro::Task<void> addCandidateOn(QPointer<RawSession> self, RTCIceCandidate candidate) {
    try {
        co_await self->pc()->addIceCandidate(candidate);
    } catch (const RTCError& error) {
        if (self) emit self->candidateFailed(QString::fromUtf8(error.what()));
    }
}

}  // namespace

RawSession::RawSession(QObject* parent) : QObject(parent) {
    connect(&_socket, &QWebSocket::textMessageReceived, this, &RawSession::_onText);
    connect(&_socket, &QWebSocket::disconnected, this, &RawSession::peerLeft);
}

// The socket says "disconnected" while it is destroyed, after the members its handler uses.
RawSession::~RawSession() { QObject::disconnect(&_socket, nullptr, this, nullptr); }

RTCConfiguration RawSession::sessionConfiguration() {
    return {.bundlePolicy = RTCBundlePolicy::MaxBundle, .iceCandidatePoolSize = 2};
}

QCoro::Task<void> RawSession::connectTo(QUrl url) {
    QPointer<RawSession> self(this);
    _socket.open(url);
    co_await qCoro(&_socket, &QWebSocket::connected, 10s);
    // The wait also ends after 10 seconds without a connection, so the socket's state decides.
    // self is tested first because _socket goes with the session.
    if (!self || _socket.state() != QAbstractSocket::ConnectedState) throw std::runtime_error("signalling did not connect");
}

void RawSession::open(const RTCConfiguration& configuration) {
    _pc = RTCPeerConnection::create(configuration, this);
    connect(_pc, &RTCPeerConnection::iceCandidate, this, [this](const RTCIceCandidate& candidate) {
        if (!_closed) send(SignalMessages::candidate(candidate));
    });
    // The order of the calls sets the order of the offer's sections: video, audio, then the data
    // channel. The inactive audio keeps its section but carries no sound.
    preferH264(_pc->addTransceiver(QStringLiteral("video"), {RTCRtpTransceiverDirection::RecvOnly}));
    _pc->addTransceiver(QStringLiteral("audio"), {RTCRtpTransceiverDirection::Inactive});
    RTCDataChannelInit init;
    init.ordered = true;
    init.protocol = QStringLiteral("sctp");
    init.id = 0;
    _control = _pc->createDataChannel(QStringLiteral("korvalen-control"), init);
}

QCoro::Task<RTCSessionDescription> RawSession::offer() {
    QPointer<RawSession> self(this);
    const RTCSessionDescription offer = co_await _pc->createOffer();
    if (!self) throw std::runtime_error("the session went during the offer");
    // Applied locally before it is sent, so an offer that is refused here never reaches the other
    // side.
    co_await _pc->setLocalDescription(offer);
    if (!self) throw std::runtime_error("the session went during the offer");
    _offerSent = true;
    send(SignalMessages::offer(offer.sdp));
    co_return offer;
}

// Does not wait: the result arrives as answerApplied or answerFailed.
void RawSession::applyAnswer(const QString& sdp) { applyAnswerOn(this, sdp); }

void RawSession::send(const Json& message) { _socket.sendTextMessage(QString::fromStdString(message.dump())); }

void RawSession::close() {
    // Set before the connection closes, so that a candidate emitted meanwhile is not sent. The
    // socket stays open, but _onText() drops what still arrives.
    _closed = true;
    if (_pc) _pc->close();
}

void RawSession::_onText(const QString& text) {
    // With exceptions off, malformed text parses to a discarded value, which is no object and is
    // dropped below.
    const Json message = Json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object() || !_pc || _closed) return;
    // A handler of the signal may close or delete the session, so both are checked before going
    // on.
    QPointer<RawSession> self(this);
    emit this->message(message);
    if (!self || _closed) return;
    const QString type = SignalMessages::type(message).value_or(QString());
    if (type == QLatin1String("answer")) {
        std::optional<QString> sdp = SignalMessages::answerSdp(message);
        if (answerFilter) sdp = answerFilter(*sdp);
        if (sdp) applyAnswer(*sdp);
    } else if (type == QLatin1String("candidate")) {
        if (auto candidate = SignalMessages::remoteCandidate(message)) addCandidateOn(this, std::move(*candidate));
    }
}

MediaStream* RawSession::streamOf(const RTCTrackEvent& event, const QString& idPrefix, QObject* parent) {
    // A track may come without a stream. It then gets one of its own: prefix "in-" and track id
    // "7" give "in-7". Only such a new stream is given the parent.
    if (!event.streams.empty() && event.streams.front()) return event.streams.front();
    MediaStream* stream = createLocalMediaStream(idPrefix + event.track->id(), parent);
    stream->addTrack(event.track);
    return stream;
}

}  // namespace korvalen::test
