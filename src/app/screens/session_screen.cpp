/*
 * Runs one remote session for its page: it opens the link, shows the video, turns pointer, wheel
 * and key events into control messages and carries clipboard text both ways. The link's signals
 * arrive in the handlers, which change the state through small setters that emit on a real change;
 * input leaves through one send function. Lists of held keys and buttons join the two sides: when
 * the control path breaks they become owed releases, sent once it works again. The session must be
 * set before start-up, and the teardown takes effect once, whether the user or the destructor asks
 * first. Coroutines keep a weak pointer to the object and test it before touching members after a
 * wait.
 */
#include "screens/session_screen.h"

#include "input/pointer_mapping.h"
#include "models/quality_preset.h"
#include "models/session_handle.h"
#include "models/session_screen_texts.h"
#include "platform/clock.h"
#include "platform/method_channel.h"
#include "services/control_messages.h"
#include "services/latency_metrics.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

namespace korvalen {

using namespace webrtc;

namespace {

// The channel is built at the first call and then shared by every session screen, so its address
// stays valid across the coroutines' waits.
const platform::MethodChannel& windowChannel() {
    static const platform::MethodChannel channel(QStringLiteral("korvalen/window"));
    return channel;
}

}  // namespace

// The helpers are children of this object, so Qt deletes them with it. The link is wired here but
// opened in _start(), so the handlers are in place before negotiation can report anything.
SessionScreenState::SessionScreenState(QObject* parent)
    : QObject(parent),
      _renderer(new RTCVideoRenderer(this)),
      _link(new SessionLink(SessionLinkOptions::session(), this)),
      _clipboard(new platform::PacedClipboard(this)),
      _statusText(sessionScreenTexts().connecting),
      _presetKey(QStringLiteral("balanced")) {
    _connectionPanel = new ConnectionPanelState(this);
    connect(_link, &SessionLink::videoTrack, this, &SessionScreenState::_onVideoTrack);
    connect(_link, &SessionLink::connectionStateChanged, this, &SessionScreenState::_onConnectionState);
    connect(_link, &SessionLink::controlStateChanged, this, &SessionScreenState::_onControlState);
    connect(_link, &SessionLink::controlMessage, this, &SessionScreenState::_onControlMessage);
    connect(_link, &SessionLink::controlWorksChanged, this, &SessionScreenState::_onControlWorks);
    connect(_link, &SessionLink::agentReady, this, [this] { _setStatus(sessionScreenTexts().agentReady); });
    connect(_link, &SessionLink::bye, this, [this] { _setStatus(sessionScreenTexts().sessionEnded); });
    connect(_link, &SessionLink::clipboardText, this, &SessionScreenState::_writeClipboard);
    connect(_link, &SessionLink::signalingClosed, this, &SessionScreenState::_onSignalClosed);
    connect(_link, &SessionLink::signalingFailed, this,
            [this](const QString& text) { _setStatus(sessionScreenTexts().signallingFailed + text); });
    // Fires once per start; its timeout shows an empty notice, which is how a notice is cleared.
    _noticeTimer.setSingleShot(true);
    _noticeTimer.setInterval(4000);  // long enough to read a short line once
    QObject::connect(&_noticeTimer, &QTimer::timeout, this, [this] { _showNotice({}); });
}

SessionScreenState::~SessionScreenState() {
    // The page's bindings are going away with it: nothing may react to the teardown's changes.
    blockSignals(true);
    // Stopped before the teardown closes the link, whose peer connection it samples. Null if
    // start-up never ran.
    if (_latencyMetrics) _latencyMetrics->stop();
    // Does nothing when the user has already disconnected.
    _teardown();
    if (_focusNode) _focusNode->setFocus(false);
}

// Emits nothing: the session property exposes the handle, which this leaves as it was.
void SessionScreenState::setSession(const SessionInfo& session) { _session = session; }

void SessionScreenState::setSessionHandle(SessionHandle* handle) {
    if (handle == _sessionHandle) return;
    _sessionHandle = handle;
    // The details are copied here, so start-up works from this copy even if the handle is deleted
    // later. A null handle leaves the earlier details in place.
    if (handle) _session = handle->info();
    emit sessionChanged();
}

void SessionScreenState::setDeviceCode(const QString& code) {
    if (code == _deviceCode) return;
    _deviceCode = code;
    emit deviceCodeChanged();
}

QObject* SessionScreenState::rendererObject() const { return _renderer; }

void SessionScreenState::setFocusNode(RemoteSurface* surface) {
    if (surface == _focusNode) return;
    // Drops all connections from the old surface to this object; otherwise its events would still
    // reach the remote machine beside the new one's.
    if (_focusNode) QObject::disconnect(_focusNode, nullptr, this, nullptr);
    _focusNode = surface;
    if (surface) {
        QObject::connect(surface, &RemoteSurface::pointerPressed, this, &SessionScreenState::_onPointerDown);
        QObject::connect(surface, &RemoteSurface::pointerMoved, this, &SessionScreenState::_onPointerMove);
        QObject::connect(surface, &RemoteSurface::pointerReleased, this, &SessionScreenState::_onPointerUp);
        QObject::connect(surface, &RemoteSurface::pointerHovered, this, &SessionScreenState::_onPointerHover);
        // A cancelled gesture has no final position, so the buttons are released without a last
        // move.
        QObject::connect(surface, &RemoteSurface::pointerCanceled, this, &SessionScreenState::_releaseMouseButtons);
        QObject::connect(surface, &RemoteSurface::scrolled, this, &SessionScreenState::_onScroll);
        QObject::connect(surface, &RemoteSurface::key, this, &SessionScreenState::_onKeyEvent);
        // Key releases no longer arrive here once focus is gone, so everything held is let go at
        // once; otherwise a key would stay down on the remote machine.
        QObject::connect(surface, &RemoteSurface::focusLost, this, &SessionScreenState::_releaseAllKeys);
    }
    emit focusNodeChanged();
}

QString SessionScreenState::presetLabel() const {
    // pickPreset() stores a key without checking it, so an unknown one is possible and shows the
    // general label.
    const QualityPreset* preset = findQualityPreset(_presetKey);
    return preset ? preset->label : sessionScreenTexts().quality;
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
    // Reads the session id now, so the session must be set before this point. Sampling itself
    // begins when the peer connection reports connected.
    _latencyMetrics = std::make_unique<LatencyMetrics>(_session.sessionId);
    // The panel reads the sampler's report, with the view's record of the same second; taking
    // that record every second also keeps it from growing while the panel is closed.
    connect(_latencyMetrics.get(), &LatencyMetrics::sampled, _connectionPanel,
            [this](std::shared_ptr<const RTCStatsReport> report) {
                _connectionPanel->take(std::move(report), ConnectionPanelState::Clock::now(),
                                       _renderer->takeShownLatencies());
            });
    // Both coroutines run up to their first wait and then return here; their tasks are dropped,
    // and they carry on from the event loop.
    _syncFullscreen();
    _start();
}

QCoro::Task<void> SessionScreenState::_start() {
    QPointer<SessionScreenState> self(this);
    try {
        _renderer->initialize();
        _link->open(_session);
        co_await _link->negotiate();
        // The page may have gone during the wait. The pointer is tested first, because _tornDown
        // is itself a member of the object.
        if (!self || _tornDown) co_return;
        _setStatus(sessionScreenTexts().waitingForAgent);
    } catch (const std::exception&) {
        // A failed step ends the negotiation; the status keeps its text (or names the signalling
        // failure) until "断开".
    }
}

void SessionScreenState::_onVideoTrack(MediaStream* stream) {
    if (!stream) return;
    _renderer->setSrcObject(stream);
    _setStatus(sessionScreenTexts().picture);
}

void SessionScreenState::_onConnectionState(RTCPeerConnectionState state) {
    if (_tornDown) return;
    switch (state) {
    case RTCPeerConnectionState::New:
    case RTCPeerConnectionState::Connecting:
        break;
    case RTCPeerConnectionState::Connected:
        // Needed by _onControlState(), since the channel may open before or after this. If it
        // opened first, no "controlling" status was set there, and the choice below sets it now.
        _setPeerConnected(true);
        // Back from "disconnected", the control path may still hold what was sent into it.
        _setStatus(_controlling   ? sessionScreenTexts().controlling
                   : _controlOpen ? sessionScreenTexts().interrupted
                                  : sessionScreenTexts().picture);
        // Also runs on a return from "disconnected", with the link's current peer connection.
        if (_latencyMetrics) _latencyMetrics->start(_link->peerConnection());
        break;
    case RTCPeerConnectionState::Disconnected:
        // _peerConnected stays true, because WebRTC can recover from this state by itself;
        // "failed" below clears it.
        _setStatus(sessionScreenTexts().interrupted);
        break;
    case RTCPeerConnectionState::Failed:
        _setPeerConnected(false);
        _setStatus(sessionScreenTexts().failed);
        break;
    case RTCPeerConnectionState::Closed:
        _setStatus(sessionScreenTexts().disconnected);
        break;
    }
}

void SessionScreenState::_onControlState(RTCDataChannelState state) {
    if (state == RTCDataChannelState::Open) {
        // Comes first because it also recomputes _controlling, which _onConnectionState() reads to
        // choose its status.
        _setControlOpen(true);
        if (_peerConnected) _setStatus(sessionScreenTexts().controlling);
        _requestFocus();
        // A preset picked before the channel opened takes effect here.
        _sendQuality(_presetKey);
    } else if (state == RTCDataChannelState::Closed) {
        _setControlOpen(false);
        // The picture may go on without the channel (one the engine could not send on).
        if (_statusText == sessionScreenTexts().controlling) _setStatus(sessionScreenTexts().picture);
    }
}

void SessionScreenState::_onControlWorks(bool works) {
    if (_tornDown) return;
    if (!works) {
        // Nothing goes out until the path works again, and nothing made meanwhile ever does; the
        // keys and buttons held on the remote machine are released there first thing after.
        for (const QString& code : std::exchange(_pressedKeys, {}))
            if (std::find(_owedKeyReleases.begin(), _owedKeyReleases.end(), code) == _owedKeyReleases.end())
                _owedKeyReleases.push_back(code);
        // Buttons follow the same rule as keys: no entry is owed twice. With 1 owed and 1 and 2
        // held, the owed list becomes 1, 2 and the held list is empty.
        for (int button : std::exchange(_pressedButtons, {}))
            if (std::find(_owedButtonReleases.begin(), _owedButtonReleases.end(), button) == _owedButtonReleases.end())
                _owedButtonReleases.push_back(button);
        _setStatus(sessionScreenTexts().interrupted);
        _updateControlling();
        return;
    }
    // Should the path break again on the way, the rest stay owed.
    while (!_owedKeyReleases.empty() && _send(ControlMessages::keyRelease(_owedKeyReleases.front())))
        _owedKeyReleases.erase(_owedKeyReleases.begin());
    // An entry is erased only after its send succeeded, so a failed one stays at the front for the
    // next recovery.
    while (!_owedButtonReleases.empty() && _send(ControlMessages::button(_owedButtonReleases.front(), false)))
        _owedButtonReleases.erase(_owedButtonReleases.begin());
    // Asks the link again rather than relying on the argument, as the path may have broken during
    // the sends above.
    if (_peerConnected && _link->controlWorks()) _setStatus(sessionScreenTexts().controlling);
    _updateControlling();
}

void SessionScreenState::_onControlMessage(const RTCDataChannelMessage& message) {
    // Messages that hold no clipboard text are ignored.
    if (auto text = ControlMessages::clipboardTextFromAgentMessage(message.data, message.binary))
        _writeClipboard(*text);
}

void SessionScreenState::_onSignalClosed() {
    if (_tornDown) return;
    const QString reason = signaling() ? signaling()->endReason() : QString();
    _setStatus(reason.isEmpty() ? sessionScreenTexts().signallingClosed : sessionScreenTexts().signallingClosedBecause + reason);
}

// The order matters: the flag first, then the releases while the link can still carry them, then
// the link, and the renderer last, detached from its stream before it is disposed.
void SessionScreenState::_teardown() {
    if (_tornDown) return;
    _tornDown = true;
    emit tornDownChanged();
    _releaseAllKeys();
    _link->close();
    _renderer->setSrcObject(nullptr);
    _renderer->dispose();
    // The connect screen has no way out of full screen (no button, F11 and Escape are the
    // session's): leaving the page leaves it. A window not in full screen ignores the call.
    windowChannel().invokeMethod(QStringLiteral("setFullscreen"), false);
}

void SessionScreenState::_disconnect() {
    _teardown();
    // Emitted last, when everything is closed, since the page may drop this object in response.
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
    _updateControlling();
}

// Derived from two sources, so it must be called after either changes. An open channel whose
// messages do not get through gives false.
void SessionScreenState::_updateControlling() {
    const bool controlling = _controlOpen && _link->controlWorks();
    if (controlling == _controlling) return;
    _controlling = controlling;
    emit controllingChanged();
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

void SessionScreenState::_showNotice(const QString& text) {
    // Starting a running timer restarts it, and this happens before the comparison: the same
    // notice repeated after 3 s stays for a further 4 s, 7 s in all.
    if (text.isEmpty()) _noticeTimer.stop(); else _noticeTimer.start();
    if (text == _notice) return;
    _notice = text;
    emit noticeChanged();
}

void SessionScreenState::_requestFocus() {
    // Lets the user type at once, without first clicking the picture.
    if (_focusNode) _focusNode->forceActiveFocus(Qt::OtherFocusReason);
}

// ---- control channel --------------------------------------------------------------------------

bool SessionScreenState::_send(const Json& message) { return _link->sendControl(message); }

void SessionScreenState::_sendQuality(const QString& key) {
    // An unknown key sends nothing.
    if (const QualityPreset* preset = findQualityPreset(key)) _send(ControlMessages::videoConfig(*preset));
}

void SessionScreenState::pickPreset(const QString& key) {
    if (key != _presetKey) {
        _presetKey = key;
        emit presetKeyChanged();
    }
    // Sent even when the key is unchanged, so picking the current preset again repeats the
    // request.
    _sendQuality(key);
}

// ---- pointer ----------------------------------------------------------------------------------

std::optional<QPointF> SessionScreenState::_normalize(QPointF position) const {
    // Depends on the size the view last wrote and on the current picture size; without a result no
    // move is sent.
    return normalizePoint(_viewSize, _renderer->videoWidth(), _renderer->videoHeight(), position);
}

void SessionScreenState::_sendMove(QPointF position, bool force) {
    const auto point = _normalize(position);
    if (!point) return;
    const qint64 now = platform::steadyMicros();
    // Plain moves are thinned out against the last one let through. A skipped move leaves that
    // record untouched, while a forced move passes and renews it.
    if (!force && !plainMoveDue(_lastMoveAt, _lastMovePoint, *point, now)) return;
    _lastMoveAt = now;
    _lastMovePoint = point;
    _send(ControlMessages::move(point->x(), point->y()));
}

void SessionScreenState::_onPointerDown(QPointF position, Qt::MouseButtons buttons) {
    const auto button = remoteButtonFromMask(buttons);
    if (!button) return;
    if (std::find(_pressedButtons.begin(), _pressedButtons.end(), *button) == _pressedButtons.end())
        _pressedButtons.push_back(*button);
    // Forced, and ahead of the press, so that the click lands at this position and not where the
    // last plain move left the pointer.
    _sendMove(position, true);
    _send(ControlMessages::button(*button, true));
}

void SessionScreenState::_onPointerMove(QPointF position) {
    // Moves without a held button come through _onPointerHover() instead.
    if (!_pressedButtons.empty()) _sendMove(position);
}

void SessionScreenState::_onPointerUp(QPointF position) {
    // Nothing is held after a cancel or a broken path, so the late release is dropped.
    if (_pressedButtons.empty()) return;
    _sendMove(position, true);
    // One pointer-up releases all held buttons: with 1 and 2 in the list, both go out, in the
    // order they were pressed.
    _releaseMouseButtons();
}

void SessionScreenState::_onPointerHover(QPointF position) { _sendMove(position); }

void SessionScreenState::_releaseMouseButtons() {
    // The list is emptied before sending, so the loop runs over its own copy even if a send leads
    // back into this object.
    const auto buttons = std::exchange(_pressedButtons, {});
    for (int button : buttons) _send(ControlMessages::button(button, false));
}

void SessionScreenState::_onScroll(qreal dx, qreal dy) { _send(ControlMessages::wheel(dx, dy)); }

// ---- keyboard ---------------------------------------------------------------------------------

void SessionScreenState::_onKeyEvent(const RemoteKey& key) {
    if (key.kind == RemoteKey::Kind::Down && key.f11) {
        _toggleFullscreen();
        return;
    }
    // Outside full screen Escape is not caught and goes to the remote machine like other keys.
    if (key.kind == RemoteKey::Kind::Down && key.escape && _fullscreen) {
        _setFullscreen(false);
        return;
    }
    const auto held = std::find(_pressedKeys.begin(), _pressedKeys.end(), key.code);
    if (key.down()) {
        // An auto-repeat finds its key already listed, so a held key has one entry and gets one
        // release.
        if (held == _pressedKeys.end()) _pressedKeys.push_back(key.code);
    } else if (held != _pressedKeys.end()) {
        _pressedKeys.erase(held);
    }
    _send(ControlMessages::key(key.code, key.label, key.down(), key.kind == RemoteKey::Kind::Repeat,
                               key.modifiers));
}

void SessionScreenState::_releaseAllKeys() {
    const auto keys = std::exchange(_pressedKeys, {});
    for (const QString& code : keys) _send(ControlMessages::keyRelease(code));
    _releaseMouseButtons();
}

// ---- clipboard --------------------------------------------------------------------------------

void SessionScreenState::requestClipboard() { _send(ControlMessages::clipboardGet()); }

void SessionScreenState::_sendClipboard() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Plain text only: hasText() also counts a list of URLs (copied files), whose text would reach
    // the remote machine as a stray line of paths.
    if (!data || !data->hasFormat(QStringLiteral("text/plain"))) return;
    const Json message = ControlMessages::clipboard(data->text());
    // One data channel message carries it; a larger one the agent cannot take (and a part of a
    // text would be a wrong text), so it is not sent and the user is told.
    const quint64 limit = _link->maxControlMessageSize();
    // Measures the whole encoded message in UTF-8 bytes, not the text's characters, which may take
    // several bytes each. A message of exactly the limit is still sent.
    if (quint64(ControlMessages::encode(message).toUtf8().size()) > limit) {
        // The notice gives the limit in units of 1024 bytes, rounded: 262144 shows as 256, and
        // 65535 as 64.
        _showNotice(sessionScreenTexts().clipboardTooLarge.arg(qRound64(double(limit) / 1024)));
        return;
    }
    _send(message);
}

// Texts from the control channel and from the link's own clipboard signal both end here, so they
// share one pacing.
void SessionScreenState::_writeClipboard(const QString& text) { _clipboard->setText(text); }

// ---- full screen ------------------------------------------------------------------------------

QCoro::Task<void> SessionScreenState::_syncFullscreen() {
    QPointer<SessionScreenState> self(this);
    QVariant result;
    try {
        result = co_await windowChannel().invokeMethod(QStringLiteral("isFullscreen"));
    } catch (const std::exception&) {
        co_return;
    }
    // A failed call or an empty answer leaves the flag as it was.
    if (self && result.isValid() && !result.isNull()) _setFullscreenFlag(result.toBool());
}

QCoro::Task<void> SessionScreenState::_setFullscreen(bool value) {
    QPointer<SessionScreenState> self(this);
    try {
        co_await windowChannel().invokeMethod(QStringLiteral("setFullscreen"), value);
    } catch (const std::exception&) {
    }
    // The object may be deleted during the wait; the value is a by-value parameter, so it outlives
    // the caller.
    if (self) _setFullscreenFlag(value);
}

QCoro::Task<void> SessionScreenState::_toggleFullscreen() {
    QPointer<SessionScreenState> self(this);
    bool current = _fullscreen;
    try {
        const QVariant result = co_await windowChannel().invokeMethod(QStringLiteral("isFullscreen"));
        // The window's own answer wins over the flag, which can be out of date: if the flag says
        // false but the window is full screen, this toggle leaves full screen. Without an answer
        // the flag decides.
        if (result.isValid() && !result.isNull()) current = result.toBool();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    co_await _setFullscreen(!current);
}

}  // namespace korvalen
