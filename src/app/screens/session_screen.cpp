#include "screens/session_screen.h"

#include "input/js_keyboard.h"
#include "input/key_label.h"
#include "input/physical_key.h"
#include "input/pointer_mapping.h"
#include "models/quality_preset.h"
#include "models/session_handle.h"
#include "platform/method_channel.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "services/latency_metrics.h"
#include "webrtc/codec_order.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QQuickWindow>

#include <algorithm>

namespace korvalen {

using namespace webrtc;

namespace {

const platform::MethodChannel& windowChannel() {
    static const platform::MethodChannel channel(QStringLiteral("korvalen/window"));
    return channel;
}

Json peerConfiguration(const SessionInfo& session) {
    Json iceServers = Json::array();
    for (const auto& server : session.iceServers) iceServers.push_back(server);
    return Json{{"iceServers", iceServers}, {"bundlePolicy", "max-bundle"}, {"iceCandidatePoolSize", 2}};
}

RTCDataChannelInit controlChannelInit() {
    RTCDataChannelInit init;
    init.ordered = true;
    init.protocol = QStringLiteral("sctp");
    init.negotiated = false;
    init.id = 0;
    return init;
}

}  // namespace

SessionScreenState::SessionScreenState(QObject* parent)
    : QObject(parent),
      _renderer(new RTCVideoRenderer(this)),
      _statusText(QStringLiteral("正在连接…")),
      _presetKey(QStringLiteral("balanced")) {}

SessionScreenState::~SessionScreenState() {
    // The page's bindings are going away with it: nothing may react to the teardown's changes.
    blockSignals(true);
    if (_latencyMetrics) _latencyMetrics->stop();
    _teardown();
    if (_focusNode) {
        _focusNode->removeEventFilter(this);
        _focusNode->setFocus(false);
    }
    QObject::disconnect(_windowActive);
}

void SessionScreenState::setSession(const SessionInfo& session) { _session = session; }

void SessionScreenState::setSessionHandle(QObject* handle) {
    if (handle == _sessionHandle) return;
    _sessionHandle = handle;
    if (auto* session = qobject_cast<SessionHandle*>(handle)) _session = session->info();
    emit sessionChanged();
}

void SessionScreenState::setDeviceCode(const QString& code) {
    if (code == _deviceCode) return;
    _deviceCode = code;
    emit deviceCodeChanged();
}

QObject* SessionScreenState::rendererObject() const { return _renderer; }

void SessionScreenState::setFocusNode(QQuickItem* item) {
    if (item == _focusNode) return;
    if (_focusNode) _focusNode->removeEventFilter(this);
    _focusNode = item;
    if (_focusNode) _focusNode->installEventFilter(this);
    _watchWindow();
    emit focusNodeChanged();
}

void SessionScreenState::_watchWindow() {
    QObject::disconnect(_windowActive);
    QQuickWindow* window = _focusNode ? _focusNode->window() : nullptr;
    if (!window) {
        if (_focusNode)
            QObject::connect(_focusNode, &QQuickItem::windowChanged, this, &SessionScreenState::_watchWindow,
                             Qt::UniqueConnection);
        return;
    }
    // A deactivated window delivers no key releases: the agent must not keep keys held.
    _windowActive = QObject::connect(window, &QWindow::activeChanged, this, [this, window] {
        if (!window->isActive()) _releaseAllKeys();
    });
}

QString SessionScreenState::presetLabel() const {
    const QualityPreset* preset = findQualityPreset(_presetKey);
    return preset ? preset->label : QStringLiteral("画质");
}

QVariantList SessionScreenState::presets() const {
    QVariantList list;
    for (const auto& preset : qualityPresets())
        list.push_back(QVariantMap{{QStringLiteral("key"), preset.key}, {QStringLiteral("label"), preset.label}});
    return list;
}

// ---- life cycle -------------------------------------------------------------------------------

void SessionScreenState::startUp() {
    if (_started) return;
    _started = true;
    _latencyMetrics = std::make_unique<LatencyMetrics>(_session.sessionId);
    _syncFullscreen();
    _start();
}

QCoro::Task<void> SessionScreenState::_start() {
    QPointer<SessionScreenState> self(this);
    try {
        _renderer->initialize();
        auto* pc = RTCPeerConnection::create(peerConfiguration(_session), this);
        _peerConnection = pc;
        QObject::connect(pc, &RTCPeerConnection::track, this, &SessionScreenState::_onTrack);
        QObject::connect(pc, &RTCPeerConnection::iceCandidate, this, &SessionScreenState::_onLocalCandidate);
        QObject::connect(pc, &RTCPeerConnection::connectionStateChanged, this,
                         &SessionScreenState::_onConnectionState);
        preferH264(pc->addTransceiver(QStringLiteral("video"), {RTCRtpTransceiverDirection::RecvOnly}));
        pc->addTransceiver(QStringLiteral("audio"), {RTCRtpTransceiverDirection::Inactive});
        auto* channel = pc->createDataChannel(QStringLiteral("korvalen-control"), controlChannelInit());
        _controlChannel = channel;
        QObject::connect(channel, &RTCDataChannel::stateChanged, this, &SessionScreenState::_onControlState);
        QObject::connect(channel, &RTCDataChannel::message, this, &SessionScreenState::_onControlMessage);

        auto* signaling = new SignalingClient(ApiClient::websocketUrl(_session), this);
        _signaling = signaling;
        _signalSubscription = signaling->listen(
            this, [this](const Json& message) { _handleSignal(message); }, [this] { _onSignalClosed(); });

        try {
            co_await signaling->connect();
        } catch (const std::exception& error) {
            if (self) _setStatus(QStringLiteral("信令连接失败：") + QString::fromUtf8(error.what()));
            co_return;
        }
        if (!self || _tornDown) co_return;

        const RTCSessionDescription offer = co_await pc->createOffer();
        if (!self || _tornDown) co_return;
        co_await pc->setLocalDescription(offer);
        if (!self || _tornDown) co_return;
        signaling->send(Json{{"type", "offer"}, {"sdp", offer.sdp.toStdString()}});
        _setStatus(QStringLiteral("等待被控端应答…"));
    } catch (const std::exception&) {
        // A failed step ends the negotiation; the status keeps its text until "断开".
    }
}

void SessionScreenState::_onTrack(const RTCTrackEvent& event) {
    if (!event.track || event.track->kind() != QLatin1String("video")) return;
    if (!event.streams.empty()) {
        _renderer->setSrcObject(event.streams.front());
    } else {
        try {
            MediaStream* stream = createLocalMediaStream(QStringLiteral("korvalen-remote-") + event.track->id(), this);
            stream->addTrack(event.track);
            _renderer->setSrcObject(stream);
        } catch (const std::exception&) {
            return;
        }
    }
    _setStatus(QStringLiteral("画面传输中"));
}

void SessionScreenState::_onLocalCandidate(const RTCIceCandidate& candidate) {
    if (!_signaling) return;
    Json message{{"type", "candidate"}};
    message["candidate"] = candidate.candidate ? Json(candidate.candidate->toStdString()) : Json(nullptr);
    message["sdpMid"] = candidate.sdpMid ? Json(candidate.sdpMid->toStdString()) : Json(nullptr);
    message["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    _signaling->send(message);
}

void SessionScreenState::_onConnectionState(RTCPeerConnectionState state) {
    if (_tornDown) return;
    switch (state) {
    case RTCPeerConnectionState::New:
    case RTCPeerConnectionState::Connecting:
        break;
    case RTCPeerConnectionState::Connected:
        _setPeerConnected(true);
        _setStatus(_controlOpen ? QStringLiteral("控制中") : QStringLiteral("画面传输中"));
        if (_latencyMetrics) _latencyMetrics->start(_peerConnection);
        break;
    case RTCPeerConnectionState::Disconnected:
        _setStatus(QStringLiteral("网络中断，重连中…"));
        break;
    case RTCPeerConnectionState::Failed:
        _setPeerConnected(false);
        _setStatus(QStringLiteral("连接失败，请重试"));
        break;
    case RTCPeerConnectionState::Closed:
        _setStatus(QStringLiteral("已断开"));
        break;
    }
}

void SessionScreenState::_onControlState(RTCDataChannelState state) {
    if (state == RTCDataChannelState::Open) {
        _setControlOpen(true);
        if (_peerConnected) _setStatus(QStringLiteral("控制中"));
        _requestFocus();
        _sendQuality(_presetKey);
    } else if (state == RTCDataChannelState::Closed) {
        _setControlOpen(false);
    }
}

void SessionScreenState::_onControlMessage(const RTCDataChannelMessage& message) {
    if (auto text = ControlMessages::clipboardTextFromAgentMessage(message.data, message.binary))
        _writeClipboard(*text);
}

QCoro::Task<void> SessionScreenState::_handleSignal(Json message) {
    if (!_peerConnection) co_return;
    const auto typeIt = message.find("type");
    const QString type = typeIt == message.end() ? QString() : SessionInfo::textOf(*typeIt);
    try {
        if (type == "answer") {
            const auto sdp = message.find("sdp");
            RTCSessionDescription answer{QStringLiteral("answer"),
                                         sdp == message.end() ? QString() : SessionInfo::textOf(*sdp)};
            co_await _peerConnection->setRemoteDescription(answer);
        } else if (type == "candidate") {
            const auto candidate = _remoteCandidate(message);
            if (!candidate) co_return;
            co_await _peerConnection->addIceCandidate(*candidate);
        } else if (type == "agent_ready") {
            _setStatus(QStringLiteral("已连接被控端"));
        } else if (type == "bye") {
            _setStatus(QStringLiteral("会话结束"));
        } else if (type == "clipboard") {
            if (auto text = ControlMessages::clipboardTextFromSignal(message)) _writeClipboard(*text);
        }
    } catch (const std::exception&) {
        // An answer or candidate that cannot be applied is dropped; the status stays.
    }
}

std::optional<RTCIceCandidate> SessionScreenState::_remoteCandidate(const Json& message) {
    const auto line = message.find("candidate");
    if (line == message.end() || line->is_null()) return std::nullopt;
    RTCIceCandidate candidate;
    candidate.candidate = SessionInfo::textOf(*line);
    if (candidate.candidate->isEmpty()) return std::nullopt;
    const auto mid = message.find("sdpMid");
    if (mid != message.end() && !mid->is_null()) candidate.sdpMid = SessionInfo::textOf(*mid);
    const auto index = message.find("sdpMLineIndex");
    if (index != message.end() && !index->is_null()) {
        if (!index->is_number()) return std::nullopt;
        const double value = index->get<double>();
        if (!(value > -2147483648.0 && value < 2147483648.0)) return std::nullopt;
        candidate.sdpMLineIndex = int(value);  // the fraction is cut off
    }
    return candidate;
}

void SessionScreenState::_onSignalClosed() {
    if (_tornDown) return;
    _setStatus(QStringLiteral("信令已断开"));
}

void SessionScreenState::_teardown() {
    if (_tornDown) return;
    _tornDown = true;
    emit tornDownChanged();
    _releaseAllKeys();
    _signalSubscription.cancel();
    if (_signaling) _signaling->close();
    if (_controlChannel) _controlChannel->close();
    if (_peerConnection) _peerConnection->close();
    _renderer->setSrcObject(nullptr);
    _renderer->dispose();
}

void SessionScreenState::_disconnect() {
    _teardown();
    emit closeRequested();
}

// ---- status and flags -------------------------------------------------------------------------

void SessionScreenState::_setStatus(const QString& text) {
    if (text == _statusText) return;
    _statusText = text;
    emit statusTextChanged();
}

void SessionScreenState::_setControlOpen(bool open) {
    if (open == _controlOpen) return;
    _controlOpen = open;
    emit controlOpenChanged();
}

void SessionScreenState::_setPeerConnected(bool connected) {
    if (connected == _peerConnected) return;
    _peerConnected = connected;
    emit peerConnectedChanged();
}

void SessionScreenState::_setFullscreenFlag(bool value) {
    if (value == _fullscreen) return;
    _fullscreen = value;
    emit fullscreenChanged();
}

void SessionScreenState::_requestFocus() {
    if (_focusNode) _focusNode->forceActiveFocus(Qt::OtherFocusReason);
}

// ---- control channel --------------------------------------------------------------------------

void SessionScreenState::_send(const Json& message) {
    if (!_controlChannel || _controlChannel->readyState() != RTCDataChannelState::Open) return;
    _controlChannel->send(ControlMessages::encode(message));
}

void SessionScreenState::_sendQuality(const QString& key) {
    if (const QualityPreset* preset = findQualityPreset(key)) _send(ControlMessages::videoConfig(*preset));
}

void SessionScreenState::pickPreset(const QString& key) {
    if (key != _presetKey) {
        _presetKey = key;
        emit presetKeyChanged();
    }
    _sendQuality(key);
}

// ---- pointer ----------------------------------------------------------------------------------

std::optional<QPointF> SessionScreenState::_normalize(QPointF position) const {
    return normalizePoint(_viewSize, _renderer->videoWidth(), _renderer->videoHeight(), position);
}

void SessionScreenState::_sendMove(QPointF position, bool force) {
    const auto point = _normalize(position);
    if (!point) return;
    const qint64 now = monotonicMicros();
    if (!force && !moveIntervalElapsed(_lastMoveAt, now)) return;
    _lastMoveAt = now;
    _send(ControlMessages::move(point->x(), point->y()));
}

void SessionScreenState::onPointerDown(QPointF position, int buttons) {
    _requestFocus();
    const auto button = remoteButtonFromMask(Qt::MouseButtons(buttons));
    if (!button) return;
    if (std::find(_pressedButtons.begin(), _pressedButtons.end(), *button) == _pressedButtons.end())
        _pressedButtons.push_back(*button);
    _sendMove(position, true);
    _send(ControlMessages::button(*button, true));
}

void SessionScreenState::onPointerMove(QPointF position) {
    if (!_pressedButtons.empty()) _sendMove(position);
}

void SessionScreenState::onPointerUp(QPointF position) {
    if (_pressedButtons.empty()) return;
    _sendMove(position, true);
    _releaseMouseButtons();
}

void SessionScreenState::onPointerHover(QPointF position) {
    if (_lastHoverAt == position) return;
    _lastHoverAt = position;
    _sendMove(position);
}

void SessionScreenState::_releaseMouseButtons() {
    const auto buttons = std::exchange(_pressedButtons, {});
    for (int button : buttons) _send(ControlMessages::button(button, false));
}

void SessionScreenState::onScroll(double dx, double dy) { _send(ControlMessages::wheel(dx, dy)); }

// ---- keyboard ---------------------------------------------------------------------------------

bool SessionScreenState::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _focusNode) return false;
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key belongs to the remote machine: no local shortcut, no Tab traversal.
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const bool handled = _onKeyEvent(static_cast<QKeyEvent*>(event));
        if (handled) event->accept();
        return handled;
    }
    case QEvent::FocusOut:
        _releaseAllKeys();
        return false;
    default:
        return false;
    }
}

bool SessionScreenState::_onKeyEvent(QKeyEvent* event) {
    const bool press = event->type() == QEvent::KeyPress;
    const bool repeat = event->isAutoRepeat();
    // Auto-repeat arrives as release + press pairs: the release half is not a key up.
    if (!press && repeat) return true;
    if (press && !repeat && isKeyF11(*event)) {
        _toggleFullscreen();
        return true;
    }
    if (press && !repeat && isKeyEscape(*event) && _fullscreen) {
        _setFullscreen(false);
        return true;
    }
    const QString label = keyLabel(*event);
    QString code = jsCodeFromHidUsage(hidUsageFromKeyEvent(*event));
    if (code.isEmpty()) code = label;
    if (code.isEmpty()) return false;
    const auto held = std::find(_pressedKeys.begin(), _pressedKeys.end(), code);
    if (press) {
        if (held == _pressedKeys.end()) _pressedKeys.push_back(code);
    } else if (held != _pressedKeys.end()) {
        _pressedKeys.erase(held);
    }
    _send(ControlMessages::key(code, label, press, press && repeat, modifierStateOf(*event)));
    return true;
}

void SessionScreenState::_releaseAllKeys() {
    const auto keys = std::exchange(_pressedKeys, {});
    for (const QString& code : keys) _send(ControlMessages::keyRelease(code));
    _releaseMouseButtons();
}

// ---- clipboard --------------------------------------------------------------------------------

void SessionScreenState::requestClipboard() { _send(ControlMessages::clipboardGet()); }

QCoro::Task<void> SessionScreenState::_sendClipboard() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasText()) co_return;
    _send(ControlMessages::clipboard(data->text()));
}

void SessionScreenState::_writeClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// ---- full screen ------------------------------------------------------------------------------

QCoro::Task<void> SessionScreenState::_syncFullscreen() {
    QPointer<SessionScreenState> self(this);
    QVariant result;
    try {
        result = co_await windowChannel().invokeMethod(QStringLiteral("isFullscreen"));
    } catch (const std::exception&) {
        co_return;
    }
    if (self && result.isValid() && !result.isNull()) _setFullscreenFlag(result.toBool());
}

QCoro::Task<void> SessionScreenState::_setFullscreen(bool value) {
    QPointer<SessionScreenState> self(this);
    try {
        co_await windowChannel().invokeMethod(QStringLiteral("setFullscreen"), value);
    } catch (const std::exception&) {
    }
    if (self) _setFullscreenFlag(value);
}

QCoro::Task<void> SessionScreenState::_toggleFullscreen() {
    QPointer<SessionScreenState> self(this);
    bool current = _fullscreen;
    try {
        const QVariant result = co_await windowChannel().invokeMethod(QStringLiteral("isFullscreen"));
        if (result.isValid() && !result.isNull()) current = result.toBool();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    co_await _setFullscreen(!current);
}

}  // namespace korvalen
