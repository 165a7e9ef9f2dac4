#pragma once
// A peer connection negotiated by hand over a bare WebSocket, outside SessionLink: for the
// engine's own tests, which look at or change what SessionLink keeps to itself (the offer, the
// answer before it is applied, candidates that come before it), and for the latency benchmark,
// whose sender is no test server. The media are a session's (video received, H.264 first, audio
// inactive, the control channel); local candidates go out as the engine reports them, and the
// peer's answer and candidates are applied as they arrive, each by the application's own message
// rules (SignalMessages). A test that does what the application does runs SessionLink instead.
//
// Threading: the UI thread's, like the engine objects it drives. After close() it applies and
// sends nothing.

#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <optional>

namespace korvalen::test {

class RawSession : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    explicit RawSession(QObject* parent = nullptr);
    ~RawSession() override;

    // The session screen's configuration: "max-bundle", a pool of 2, no ICE servers.
    static webrtc::RTCConfiguration sessionConfiguration();

    // Opens the signalling WebSocket at url; throws when it is not up within 10 s.
    QCoro::Task<void> connectTo(QUrl url);
    // The peer connection (owned here) and its media, the control channel last. Plain calls;
    // throws RTCError when the engine refuses one.
    void open(const webrtc::RTCConfiguration& configuration = sessionConfiguration());
    // createOffer and setLocalDescription, then the offer goes out as that wait resumes (as the
    // session sends it: a nested event loop would first deliver what was queued behind it).
    QCoro::Task<webrtc::RTCSessionDescription> offer();
    // Applies an answer held back by answerFilter, or any other.
    void applyAnswer(const QString& sdp);
    void send(const Json& message);
    // Closes the peer connection; later messages are not applied.
    void close();

    // Sees each answer's SDP before it is applied and gives what is applied; none keeps it back.
    std::function<std::optional<QString>(const QString& sdp)> answerFilter;

    webrtc::RTCPeerConnection* pc() const { return _pc; }
    webrtc::RTCDataChannel* control() const { return _control; }
    bool offerSent() const { return _offerSent; }

    // The stream a video track event is rendered from: the event's own, or one made around the
    // track (named idPrefix + track id, owned by parent) when the peer sent none.
    static webrtc::MediaStream* streamOf(const webrtc::RTCTrackEvent& event, const QString& idPrefix, QObject* parent);

signals:
    // Every message from the peer that is a JSON object, before it is applied.
    void message(const nlohmann::ordered_json& message);
    void answerApplied();
    void answerFailed(const QString& error);
    void candidateFailed(const QString& error);
    // The peer closed the signalling link.
    void peerLeft();

private:
    void _onText(const QString& text);

    QWebSocket _socket;
    webrtc::RTCPeerConnection* _pc = nullptr;
    QPointer<webrtc::RTCDataChannel> _control;
    bool _offerSent = false;
    bool _closed = false;
};

}  // namespace korvalen::test
