#pragma once
// The peer connection, in W3C terms, over GStreamer's webrtcbin. Every signal is emitted on the
// UI thread, in the engine's order; none is emitted after close(). Every awaitable resumes on
// the UI thread and fails with RTCError (also when close() runs while it is pending). Arguments
// passed by reference are read before the first suspension, so temporaries are fine. Only the
// calls that wait for the engine are tasks; the others finish at once and throw RTCError.
//
// Threads: the UI thread never waits on an engine lock. Once the pipeline runs it only queues work
// onto webrtcbin's own thread (offer, descriptions, candidates, statistics) and reads what engine
// threads read for it and posted (connection, ICE, DTLS and channel states): applying a
// description holds webrtcbin's lock for as long as it takes.

#include "webrtc/configuration.h"
#include "webrtc/data_channel.h"
#include "webrtc/media_stream.h"
#include "webrtc/rtp_transceiver.h"
#include "webrtc/sctp_transport.h"
#include "webrtc/types.h"

#include <QCoro/QCoroTask>
#include <QObject>

namespace korvalen::webrtc {

class RTCPeerConnection : public QObject {
    Q_OBJECT
public:
    // Throws RTCError when the engine is missing, refuses a TURN server or does not start.
    static RTCPeerConnection* create(const RTCConfiguration& configuration, QObject* parent = nullptr);

    // Real answers are 2.7 KB (aiortc, 79 lines) and 3.4 KB (Chromium, 114 lines), our own offer
    // 5.6 KB. The engine's time to apply one grows with the square of its attribute lines (2.85 MB
    // took 126 s), so the bound sits far above every real one (38 times the largest) and far below
    // where that cost shows.
    static constexpr qsizetype kMaxRemoteDescriptionBytes = 128 * 1024;
    ~RTCPeerConnection() override;

    RTCRtpTransceiver* addTransceiver(const QString& kind, const RTCRtpTransceiverInit& init);
    RTCDataChannel* createDataChannel(const QString& label, const RTCDataChannelInit& init);
    QCoro::Task<RTCSessionDescription> createOffer();
    QCoro::Task<void> setLocalDescription(const RTCSessionDescription& description);
    // Refuses, like a malformed one, a description over kMaxRemoteDescriptionBytes.
    QCoro::Task<void> setRemoteDescription(const RTCSessionDescription& description);
    // Fails with RTCError on a malformed candidate and on one that RemoteCandidates drops (absurd
    // addresses and ports, host names, more than 64 per connection): the engine never sees those.
    QCoro::Task<void> addIceCandidate(const RTCIceCandidate& candidate);
    QCoro::Task<RTCStatsReport> getStats();

    std::optional<RTCSessionDescription> localDescription() const;
    std::optional<RTCSessionDescription> remoteDescription() const;
    RTCPeerConnectionState connectionState() const;
    RTCIceConnectionState iceConnectionState() const;
    std::vector<RTCRtpTransceiver*> getTransceivers() const;
    // The data channels' transport: null until a remote description with a data section is applied.
    RTCSctpTransport* sctp() const;
    // Not in the W3C API: what a sender that must not send into a dead path reads, on the steady
    // clock (steadyMicros): when the peer was last heard (any packet), since when the oldest of our
    // SCTP data waits for the peer's acknowledgement (0: none waits), and the latest measured round
    // trip (0: none yet).
    struct PathSigns {
        int64_t lastHeardUs = 0;
        int64_t oldestUnackedUs = 0;
        int64_t roundTripUs = 0;
    };
    PathSigns pathSigns() const;

    // Fire and forget; safe at any moment, also inside a signal handler. Emits no more signals.
    void close();

    // Each channel the peer opens costs the engine two elements and a streaming thread until it
    // is closed: a peer that opened a thousand made a thousand threads.
    static constexpr int kMaxPeerChannels = 8;

    struct Impl;

signals:
    void track(const korvalen::webrtc::RTCTrackEvent& event);
    void iceCandidate(const korvalen::webrtc::RTCIceCandidate& candidate);
    void connectionStateChanged(korvalen::webrtc::RTCPeerConnectionState state);
    void iceConnectionStateChanged(korvalen::webrtc::RTCIceConnectionState state);
    // A channel the peer opened (the W3C datachannel event). At most kMaxPeerChannels for the
    // connection's life: the engine closes every one after those at once, unannounced.
    void dataChannel(korvalen::webrtc::RTCDataChannel* channel);

private:
    explicit RTCPeerConnection(QObject* parent);
    Impl* _impl = nullptr;
};

// A local media stream, as the W3C MediaStream constructor makes one.
MediaStream* createLocalMediaStream(const QString& label, QObject* parent = nullptr);

}  // namespace korvalen::webrtc
