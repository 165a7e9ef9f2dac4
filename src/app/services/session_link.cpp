/*
 * Builds one session's wire in stages: open() creates the peer connection, control channel and
 * signalling client, and negotiate() connects that client, then makes, applies and sends the
 * offer. From then on events drive it: _onSignal hands the answer and remote candidates to
 * detached coroutines, and _onLocalCandidate sends local ones the other way. While the control
 * channel is open, a timer feeds _path, which sendControl() consults before it sends. Handlers and
 * waits share _closed: once close() has set it, late events are dropped and a negotiation that
 * resumes throws.
 */
#include "services/session_link.h"

#include "models/session_screen_texts.h"
#include "platform/clock.h"
#include "platform/pending.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "services/signal_messages.h"
#include "webrtc/codec_order.h"

#include <QTimer>

#include <stdexcept>

namespace korvalen {

using namespace webrtc;

namespace {

RTCDataChannelInit controlChannelInit() {
    RTCDataChannelInit init;
    init.ordered = true;
    init.protocol = QStringLiteral("sctp");
    init.negotiated = false;
    init.id = 0;
    return init;
}

// Settles outcome when the client's connect does; the caller's wait can then also end otherwise.
QCoro::Task<void> settleWithConnect(QPointer<SignalingClient> client, platform::Pending<platform::Done> outcome) {
    try {
        // Thrown inside the try so that a missing client also settles outcome; otherwise
        // negotiate() would wait on a connect that never began.
        if (!client) throw std::runtime_error("signalling client gone");
        co_await client->connect();
        outcome.resolve({});
    } catch (...) {
        outcome.reject(std::current_exception());
    }
}

// Arguments of awaited calls are named first: g++ 12 destroys a braced aggregate temporary in a
// co_await expression twice. Failures are dropped: a bad answer leaves the status as it was, a
// bad candidate is one path less.
QCoro::Task<void> applyAnswer(QPointer<RTCPeerConnection> peerConnection, QString sdp) {
    // Nobody awaits this task, so it owns its arguments: the sdp is held by value because the
    // signalling message may be gone before the engine finishes.
    try {
        RTCSessionDescription answer{QStringLiteral("answer"), std::move(sdp)};
        if (peerConnection) co_await peerConnection->setRemoteDescription(answer);
    } catch (...) {
    }
}

QCoro::Task<void> addRemoteCandidate(QPointer<RTCPeerConnection> peerConnection, RTCIceCandidate candidate) {
    try {
        if (peerConnection) co_await peerConnection->addIceCandidate(candidate);
    } catch (...) {
    }
}

}  // namespace

SessionLinkOptions SessionLinkOptions::session() {
    SessionLinkOptions options;
    options.configuration.bundlePolicy = RTCBundlePolicy::MaxBundle;
    options.configuration.iceCandidatePoolSize = 2;
    options.audio = RTCRtpTransceiverDirection::Inactive;
    options.agentMessages = true;
    options.sendEndOfCandidates = true;
    options.remoteStreamId = QStringLiteral("korvalen-remote-{track}");
    return options;
}

SessionLinkOptions SessionLinkOptions::selfTest(const QString& audioMode) {
    SessionLinkOptions options;
    // "0" matches neither branch and leaves audio empty, so open() adds no audio transceiver;
    // "inactive" still adds one, which keeps an audio section in the offer.
    if (audioMode == QLatin1String("inactive"))
        options.audio = RTCRtpTransceiverDirection::Inactive;
    else if (audioMode != QLatin1String("0"))
        options.audio = RTCRtpTransceiverDirection::RecvOnly;
    options.agentMessages = false;
    options.sendEndOfCandidates = false;
    // There is no "{track}" in this id, so the replacement in _onTrack leaves it as it is,
    // whatever the track.
    options.remoteStreamId = QStringLiteral("selftest-remote");
    return options;
}

SessionLink::SessionLink(SessionLinkOptions options, QObject* parent) : QObject(parent), _options(std::move(options)) {
    // Every 25 ms: a dead path behind a 30 fps sender shows within 250 ms + one tick.
    _pathTick.setInterval(25);
    connect(&_pathTick, &QTimer::timeout, this, &SessionLink::_judgePath);
}

SessionLink::~SessionLink() { close(); }

void SessionLink::open(const SessionInfo& session) {
    // close() does not clear _peerConnection, so this also refuses to open a link again after it
    // was closed.
    if (_peerConnection) throw RTCError("the session link is open already");
    RTCConfiguration configuration = _options.configuration;
    configuration.iceServers = session.iceServers;
    auto* pc = RTCPeerConnection::create(configuration, this);
    _peerConnection = pc;
    connect(pc, &RTCPeerConnection::track, this, &SessionLink::_onTrack);
    connect(pc, &RTCPeerConnection::iceCandidate, this, &SessionLink::_onLocalCandidate);
    connect(pc, &RTCPeerConnection::connectionStateChanged, this, &SessionLink::connectionStateChanged);
    connect(pc, &RTCPeerConnection::iceConnectionStateChanged, this, &SessionLink::iceConnectionStateChanged);
    // A channel the agent opens is of no use to a session (the agent's messages come on the
    // control channel): closed, so it holds nothing of the engine's.
    connect(pc, &RTCPeerConnection::dataChannel, this, [](RTCDataChannel* channel) { channel->close(); });

    // Transceivers become media sections in the order they are added: video comes first, then
    // audio if there is one. Swapping them changes the sdpMLineIndex that candidates carry.
    preferH264(pc->addTransceiver(QStringLiteral("video"), {RTCRtpTransceiverDirection::RecvOnly}));
    if (_options.audio) pc->addTransceiver(QStringLiteral("audio"), {*_options.audio});

    // The channel has to exist before createOffer(): it is what puts a data section into the
    // offer, and adding it later would need a second negotiation.
    auto* channel = pc->createDataChannel(QLatin1String(controlLabel), controlChannelInit());
    _controlChannel = channel;
    connect(channel, &RTCDataChannel::stateChanged, this, &SessionLink::_onControlState);
    if (_options.agentMessages) connect(channel, &RTCDataChannel::message, this, &SessionLink::controlMessage);

    _signaling = new SignalingClient(ApiClient::websocketUrl(session), this);
    _signalSubscription = _signaling->listen(
        this, [this](const Json& message) { _onSignal(message); }, [this] { _onSignalClosed(); });
}

QCoro::Task<RTCSessionDescription> SessionLink::negotiate(QDeadlineTimer connectDeadline) {
    if (!_peerConnection || !_signaling || _closed) throw RTCError("the session link is not open");
    QPointer<SessionLink> self(this);
    // Called after each wait, since the link may have been closed or deleted meanwhile. self is
    // tested first because reading _closed on a deleted link would touch freed memory.
    const auto stillOpen = [&] {
        if (!self || _closed) throw RTCError("the session link was closed");
    };

    // The timer's handler and settleWithConnect each hold a copy of this, so the single wait below
    // can be ended by the deadline or by the connect.
    platform::Pending<platform::Done> connected;
    QTimer limit;
    if (!connectDeadline.isForever()) {
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, this, [this, connected]() mutable {
            connected.reject(std::runtime_error(sessionScreenTexts().signallingTimeout.toStdString()));
            // The handshake that never ends goes too; the link never was up, so it is not
            // reported as closed.
            _signalSubscription.cancel();
            if (_signaling) _signaling->close();
        });
        // A deadline already past gives 0 ms: the timer then fires from the event loop, not inside
        // start(), so the wait below is in place first.
        limit.start(std::max<qint64>(0, connectDeadline.remainingTime()));
    }
    // Started but not awaited; awaiting it here would tie negotiate() to the handshake and the
    // deadline could no longer end the wait.
    settleWithConnect(_signaling, connected);
    try {
        co_await connected;
    } catch (const std::exception& error) {
        // A link closed or deleted during the wait reports nothing, but the caller still gets the
        // exception. No member is read after the emit, as a slot may delete the link.
        if (self && !_closed) emit signalingFailed(QString::fromUtf8(error.what()));
        throw;
    }
    stillOpen();

    const RTCSessionDescription offer = co_await _peerConnection->createOffer();
    stillOpen();
    // The offer must be the local description before it goes out, because an answer can only be
    // applied to a connection that already holds its own offer.
    co_await _peerConnection->setLocalDescription(offer);
    stillOpen();
    if (_signaling) _signaling->send(SignalMessages::offer(offer.sdp));
    co_return offer;
}

bool SessionLink::sendControl(const Json& message) {
    if (!_controlChannel || _controlChannel->readyState() != RTCDataChannelState::Open) return false;
    _judgePath();  // on the signs of now, not of the last tick
    // The message is refused, not queued; a caller that still wants it delivered has to send it
    // again.
    if (!controlWorks()) return false;
    return _controlChannel->send(ControlMessages::encode(message));
}

quint64 SessionLink::maxControlMessageSize() const {
    const RTCSctpTransport* sctp = _peerConnection ? _peerConnection->sctp() : nullptr;
    return sctp ? sctp->maxMessageSize() : 65536;
}

void SessionLink::_onControlState(RTCDataChannelState state) {
    if (_closed) return;
    const bool open = state == RTCDataChannelState::Open;
    // Acts only on a change to or from Open. Connecting to Closed leaves the timer alone, and for
    // Open, Closing, Closed it is stopped once, at Closing.
    if (open != _controlOpen) {
        _controlOpen = open;
        if (open) {
            // Judging starts afresh from this moment, so signs from before the channel opened do
            // not count against it.
            _path.reset(platform::steadyMicros());
            _pathTick.start();
        } else {
            _pathTick.stop();
        }
    }
    // Emitted after _controlOpen is updated, so a slot that asks controlWorks() gets an answer for
    // the new state.
    emit controlStateChanged(state);
}

void SessionLink::_judgePath() {
    if (_closed || !_controlOpen || !_peerConnection) return;
    const RTCPeerConnection::PathSigns signs = _peerConnection->pathSigns();
    const RTCPeerConnectionState state = _peerConnection->connectionState();
    // New and Connecting do not count as lost; Disconnected does, although ICE may still recover
    // from it.
    const bool lost = state == RTCPeerConnectionState::Disconnected || state == RTCPeerConnectionState::Failed ||
                      state == RTCPeerConnectionState::Closed;
    // update() tells whether to report a change. When sendControl() made the call, the slots run
    // before it decides whether to send.
    if (_path.update({platform::steadyMicros(), signs.lastHeardUs, signs.oldestUnackedUs, signs.roundTripUs, lost}))
        emit controlWorksChanged(_path.works());
}

void SessionLink::close() {
    if (_closed) return;
    // Set before anything is shut down, so that handlers triggered by the steps below return at
    // once.
    _closed = true;
    _pathTick.stop();
    // Cancelled before the client is closed, because its close() emits done, which would otherwise
    // reach this link's listener.
    _signalSubscription.cancel();
    if (_signaling) (void)_signaling->close();  // not awaited
    if (_controlChannel) _controlChannel->close();
    if (_peerConnection) _peerConnection->close();
}

void SessionLink::_onTrack(const RTCTrackEvent& event) {
    if (_closed || !event.track || event.track->kind() != QLatin1String("video")) return;
    MediaStream* stream = nullptr;
    if (!event.streams.empty()) {
        stream = event.streams.front();
    } else {
        try {
            // The replacement works on a copy, since _options is const. With the session's
            // pattern, a track with id "v1" gets the stream id "korvalen-remote-v1".
            stream = createLocalMediaStream(QString(_options.remoteStreamId).replace(QLatin1String("{track}"), event.track->id()), this);
            stream->addTrack(event.track);
        } catch (const std::exception&) {
            stream = nullptr;
        }
    }
    emit videoTrack(stream);
}

void SessionLink::_onLocalCandidate(const RTCIceCandidate& candidate) {
    if (_closed) return;
    // A slot may close the link here; the send below then does nothing, because the signalling
    // client drops messages once closed.
    emit localCandidate(candidate);
    if (!_signaling || (!candidate.candidate && !_options.sendEndOfCandidates)) return;
    _signaling->send(SignalMessages::candidate(candidate));
}

void SessionLink::_onSignal(const Json& message) {
    if (_closed) return;
    emit signalReceived(message);
    // Checked again because a slot of signalReceived may have closed the link, and the message
    // must then not be applied.
    if (_closed) return;
    const QString type = SignalMessages::type(message).value_or(QString());
    if (type == QLatin1String("answer")) {
        // Not awaited, so a slow engine call does not hold up later messages; the answer and
        // candidates are still started in the order they arrive.
        applyAnswer(_peerConnection, SignalMessages::answerSdp(message));
    } else if (type == QLatin1String("candidate")) {
        if (auto candidate = SignalMessages::remoteCandidate(message)) addRemoteCandidate(_peerConnection, std::move(*candidate));
    } else if (!_options.agentMessages) {
        // Stands after the answer and candidate branches on purpose: a self-test skips the agent's
        // messages but still needs those two to connect.
        return;
    } else if (type == QLatin1String("agent_ready")) {
        emit agentReady();
    } else if (type == QLatin1String("bye")) {
        emit bye();
    } else if (type == QLatin1String("clipboard")) {
        if (auto text = ControlMessages::clipboardTextFromSignal(message)) emit clipboardText(*text);
    }
}

void SessionLink::_onSignalClosed() {
    if (!_closed) emit signalingClosed();
}

}  // namespace korvalen
