#pragma once
// The session screen's state: keeps the status text, the presets, the input, the clipboard and
// full screen for the view, over the wire of its SessionLink (peer connection, control channel,
// signalling). Everything runs on the UI thread.

#include "input/remote_surface.h"
#include "models/session.h"
#include "models/session_handle.h"
#include "platform/menu_keys.h"
#include "platform/paced_clipboard.h"
#include "screens/connection_panel.h"
#include "services/session_link.h"
#include "webrtc/video_renderer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSizeF>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace korvalen {

class LatencyMetrics;

class SessionScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // Parameters, given by the page before start-up.
    Q_PROPERTY(korvalen::SessionHandle* session READ sessionHandle WRITE setSessionHandle NOTIFY sessionChanged)
    Q_PROPERTY(QString deviceCode READ deviceCode WRITE setDeviceCode NOTIFY deviceCodeChanged)
    // Read by the view.
    Q_PROPERTY(QObject* renderer READ rendererObject CONSTANT)
    Q_PROPERTY(korvalen::ConnectionPanelState* connectionPanel READ connectionPanel CONSTANT)
    // The input surface of the page: its typed events are the pointer, keyboard and wheel input.
    Q_PROPERTY(RemoteSurface* focusNode READ focusNode WRITE setFocusNode NOTIFY focusNodeChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString presetKey READ presetKey NOTIFY presetKeyChanged)
    Q_PROPERTY(QString presetLabel READ presetLabel NOTIFY presetKeyChanged)
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(bool peerConnected READ peerConnected NOTIFY peerConnectedChanged)
    Q_PROPERTY(bool controlOpen READ controlOpen NOTIFY controlOpenChanged)
    // The remote machine takes input now: the control channel is open and its messages get
    // through. The view shows the session as controlled only then.
    Q_PROPERTY(bool controlling READ controlling NOTIFY controllingChanged)
    Q_PROPERTY(bool fullscreen READ fullscreen NOTIFY fullscreenChanged)
    Q_PROPERTY(bool tornDown READ tornDown NOTIFY tornDownChanged)
    // A short word to the user about an input that was not sent; "" when there is none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // Written by the view at every layout of the video area.
    Q_PROPERTY(QSizeF viewSize READ viewSize WRITE setViewSize)

public:
    explicit SessionScreenState(QObject* parent = nullptr);
    ~SessionScreenState() override;  // dispose

    // Parameters.
    void setSession(const SessionInfo& session);
    const SessionInfo& session() const { return _session; }
    SessionHandle* sessionHandle() const { return _sessionHandle; }
    void setSessionHandle(SessionHandle* handle);
    QString deviceCode() const { return _deviceCode; }
    void setDeviceCode(const QString& code);

    // Start-up: the sampler, then full screen and the negotiation, waiting for neither. Runs
    // once, when the page has set its parameters; later calls do nothing.
    void startUp();
    void classBegin() override {}
    void componentComplete() override { startUp(); }

    QObject* rendererObject() const;
    ConnectionPanelState* connectionPanel() const { return _connectionPanel; }
    webrtc::RTCVideoRenderer* renderer() const { return _renderer; }
    RemoteSurface* focusNode() const { return _focusNode; }
    void setFocusNode(RemoteSurface* surface);
    QString statusText() const { return _statusText; }
    QString presetKey() const { return _presetKey; }
    QString presetLabel() const;
    QVariantList presets() const;
    bool peerConnected() const { return _peerConnected; }
    bool controlOpen() const { return _controlOpen; }
    bool controlling() const { return _controlling; }
    bool fullscreen() const { return _fullscreen; }
    bool tornDown() const { return _tornDown; }
    QString notice() const { return _notice; }
    QSizeF viewSize() const { return _viewSize; }
    void setViewSize(QSizeF size) { _viewSize = size; }
    // The link's objects, by the names of the session's fields.
    SessionLink* link() const { return _link; }
    webrtc::RTCPeerConnection* peerConnection() const { return _link->peerConnection(); }
    webrtc::RTCDataChannel* controlChannel() const { return _link->controlChannel(); }
    SignalingClient* signaling() const { return _link->signaling(); }
    const Subscription& signalSubscription() const { return _link->signalSubscription(); }
    const std::vector<QString>& pressedKeys() const { return _pressedKeys; }
    const std::vector<int>& pressedButtons() const { return _pressedButtons; }

    // Toolbar.
    Q_INVOKABLE void pickPreset(const QString& key);
    Q_INVOKABLE void requestClipboard();
    Q_INVOKABLE void sendClipboard() { _sendClipboard(); }
    Q_INVOKABLE void toggleFullscreen() { _toggleFullscreen(); }
    Q_INVOKABLE void disconnectSession() { _disconnect(); }

signals:
    void sessionChanged();
    void deviceCodeChanged();
    void focusNodeChanged();
    void statusTextChanged();
    void presetKeyChanged();
    void peerConnectedChanged();
    void controlOpenChanged();
    void controllingChanged();
    void fullscreenChanged();
    void tornDownChanged();
    void noticeChanged();
    // The page should leave the stack.
    void closeRequested();

private:
    QCoro::Task<void> _start();
    void _onSignalClosed();
    void _onVideoTrack(webrtc::MediaStream* stream);
    void _onConnectionState(webrtc::RTCPeerConnectionState state);
    void _onControlState(webrtc::RTCDataChannelState state);
    void _onControlMessage(const webrtc::RTCDataChannelMessage& message);
    void _onControlWorks(bool works);
    void _teardown();
    void _disconnect();

    // Input from the focus node, positions in logical pixels of the video area.
    void _onPointerDown(QPointF position, Qt::MouseButtons buttons);
    void _onPointerMove(QPointF position);
    void _onPointerUp(QPointF position);
    void _onPointerHover(QPointF position);
    void _onScroll(qreal dx, qreal dy);
    void _onKeyEvent(const RemoteKey& key);
    void _releaseAllKeys();
    void _releaseMouseButtons();

    bool _send(const Json& message);
    std::optional<QPointF> _normalize(QPointF position) const;
    void _sendMove(QPointF position, bool force = false);
    void _sendQuality(const QString& key);
    void _sendClipboard();
    void _writeClipboard(const QString& text);

    QCoro::Task<void> _syncFullscreen();
    QCoro::Task<void> _setFullscreen(bool value);
    QCoro::Task<void> _toggleFullscreen();

    void _requestFocus();
    void _setStatus(const QString& text);
    void _setControlOpen(bool open);
    void _updateControlling();
    void _setPeerConnected(bool connected);
    void _setFullscreenFlag(bool value);
    void _showNotice(const QString& text);

    // Parameters.
    SessionInfo _session;
    QPointer<SessionHandle> _sessionHandle;
    QString _deviceCode;
    bool _started = false;

    // State.
    webrtc::RTCVideoRenderer* _renderer = nullptr;
    ConnectionPanelState* _connectionPanel = nullptr;
    QPointer<RemoteSurface> _focusNode;
    std::vector<QString> _pressedKeys;  // insertion order
    std::vector<int> _pressedButtons;   // insertion order
    // Held on the remote machine when its control path broke; released there once it works again.
    std::vector<QString> _owedKeyReleases;
    std::vector<int> _owedButtonReleases;
    SessionLink* _link = nullptr;  // the peer connection, control channel, signalling and its listener
    platform::PacedClipboard* _clipboard = nullptr;  // the agent's texts, at most one write per 100 ms
    std::unique_ptr<LatencyMetrics> _latencyMetrics;
    qint64 _lastMoveAt = 0;  // microseconds on the monotonic clock; 0 = never
    std::optional<QPointF> _lastMovePoint;  // where the last sent move went, as sent
    QSizeF _viewSize{0, 0};
    QString _statusText;
    QString _presetKey;
    bool _peerConnected = false;
    bool _controlOpen = false;
    bool _controlling = false;
    bool _fullscreen = false;
    bool _tornDown = false;
    QString _notice;
    QTimer _noticeTimer;
    platform::MenuKeys::Hold _menuKeys;  // Cmd+Q and Cmd+H go to the agent while the page is shown
};

}  // namespace korvalen
