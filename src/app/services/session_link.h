#pragma once
// The wire of one session: the peer connection with its transceivers and control channel, and
// the signalling link with the listener on it. Makes the offer, applies the agent's answer and
// candidates, sends the local candidates, and reports the rest as typed signals; what a status
// or a result makes of them is the caller's. The session screen and the self-test each run one.
//
// Threading: everything runs on the UI thread; the engine's and the link's callbacks arrive
// there as events. After close() no signal is emitted.

#include "models/session.h"
#include "services/control_path.h"
#include "services/signaling_client.h"
#include "webrtc/peer_connection.h"

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

namespace korvalen {

// What a session and the self-test do differently on the wire, and nothing else.
struct SessionLinkOptions {
    // The peer connection's configuration; its iceServers are the session's own.
    webrtc::RTCConfiguration configuration;
    // The audio transceiver's direction; none: no audio transceiver.
    std::optional<webrtc::RTCRtpTransceiverDirection> audio;
    // "agent_ready", "bye" and "clipboard" over signalling, and the agent's control messages,
    // are reported; otherwise they are not read (signalReceived still reports every message).
    bool agentMessages = true;
    // A local candidate without a line (the end of gathering) goes out too, as "candidate": null.
    bool sendEndOfCandidates = true;
    // The id of a stream made for a remote video track that comes without one; "{track}" stands
    // for the track's id.
    QString remoteStreamId;

    // The session screen's: "max-bundle", a pool of 2, an inactive audio section, everything acted on.
    static SessionLinkOptions session();
    // The self-test's: the session's ICE servers only; audio by its mode ("0": none,
    // "inactive", anything else "recvonly"); messages counted, not acted on.
    static SessionLinkOptions selfTest(const QString& audioMode);
};

class SessionLink : public QObject {
    Q_OBJECT
public:
    static constexpr const char* controlLabel = "korvalen-control";

    explicit SessionLink(SessionLinkOptions options, QObject* parent = nullptr);
    ~SessionLink() override;

    // Creates the peer connection, its video (receive-only, H.264 first) and audio transceivers
    // and the control channel, then the signalling client, already listening so that no message
    // is missed. Finishes at once; throws RTCError when the engine refuses a step (whatever was
    // made stays until close()). Once only.
    void open(const SessionInfo& session);
    // The three waits of the offer: the signalling connect (which gives up at connectDeadline),
    // the offer, the local description; then sends the offer and gives it back. A failed connect
    // emits signalingFailed with its text, then fails too; every failure throws, and so does a
    // close() or the link's end during a wait.
    QCoro::Task<webrtc::RTCSessionDescription> negotiate(QDeadlineTimer connectDeadline = QDeadlineTimer::Forever);
    // Sends one control message; false unless the channel is open, its messages get through
    // (ControlPath: a message sent into a dead path would arrive seconds late) and it took it.
    bool sendControl(const Json& message);
    // The control channel is open and its messages get through now.
    bool controlWorks() const { return _controlOpen && _path.works(); }
    // Bytes of one control message the agent takes: its limit from the answer (65536 in the test
    // agent's, 262144 in Chromium's); before the answer nothing is sent anyway, and RFC 8841's
    // default stands in.
    quint64 maxControlMessageSize() const;
    const ControlPath& controlPath() const { return _path; }
    // Fire and forget: detaches the listener, closes the signalling link, the control channel and
    // the peer connection. A second call does nothing.
    void close();
    bool closed() const { return _closed; }

    webrtc::RTCPeerConnection* peerConnection() const { return _peerConnection; }
    webrtc::RTCDataChannel* controlChannel() const { return _controlChannel; }
    SignalingClient* signaling() const { return _signaling; }
    const Subscription& signalSubscription() const { return _signalSubscription; }

signals:
    // A remote video track, with the stream that holds it; nullptr when none could be made.
    void videoTrack(korvalen::webrtc::MediaStream* stream);
    void connectionStateChanged(korvalen::webrtc::RTCPeerConnectionState state);
    void iceConnectionStateChanged(korvalen::webrtc::RTCIceConnectionState state);
    // Every local candidate the engine reports, also those that do not go out.
    void localCandidate(const korvalen::webrtc::RTCIceCandidate& candidate);
    void controlStateChanged(korvalen::webrtc::RTCDataChannelState state);
    // While the channel is open: its messages stopped getting through, or get through again.
    void controlWorksChanged(bool works);
    void controlMessage(const korvalen::webrtc::RTCDataChannelMessage& message);
    // Every signalling message, before it is applied.
    void signalReceived(const korvalen::Json& message);
    void agentReady();
    void bye();
    void clipboardText(const QString& text);
    void signalingClosed();
    void signalingFailed(const QString& text);

private:
    void _onTrack(const webrtc::RTCTrackEvent& event);
    void _onLocalCandidate(const webrtc::RTCIceCandidate& candidate);
    void _onSignal(const Json& message);
    void _onSignalClosed();
    void _onControlState(webrtc::RTCDataChannelState state);
    void _judgePath();

    const SessionLinkOptions _options;
    QPointer<webrtc::RTCPeerConnection> _peerConnection;
    QPointer<webrtc::RTCDataChannel> _controlChannel;
    QPointer<SignalingClient> _signaling;
    Subscription _signalSubscription;
    ControlPath _path;
    QTimer _pathTick;  // while the channel is open
    bool _controlOpen = false;
    bool _closed = false;
};

}  // namespace korvalen
