#pragma once
// The private side of the W3C objects: what peer_connection.cpp, rtp_transceiver.cpp,
// data_channel.cpp and stats.cpp share.

#include "webrtc/connection_health.h"
#include "webrtc/frame_source.h"
#include "webrtc/peer_connection.h"
#include "webrtc/media_shared.h"
#include "webrtc/receive_meter.h"
#include "webrtc/remote_candidates.h"
#include "webrtc/round_trip_probe.h"
#include "webrtc/ui_queue.h"

#include "platform/pending.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace korvalen::webrtc {

using PeerBridge = Bridge<RTCPeerConnection::Impl>;

struct RTCPeerConnection::Impl {
    explicit Impl(RTCPeerConnection* owner) : owner(owner), bridge(std::make_shared<PeerBridge>(this)) {}

    RTCPeerConnection* owner;
    std::shared_ptr<PeerBridge> bridge;
    std::shared_ptr<MediaShared> media = std::make_shared<MediaShared>();
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<QPointer<RTCRtpTransceiver>> transceivers;
    std::vector<QPointer<RTCDataChannel>> channels;
    std::vector<GstWebRTCDataChannel*> engineChannels;  // owned refs: flushed on close, whoever closed the channel
    std::optional<RTCSessionDescription> local;
    // Candidates gathered while the local description is being set wait until its awaiter has
    // resumed (as the W3C order has it), so the caller sends the description before them.
    bool settingLocal = false;
    std::vector<RTCIceCandidate> heldCandidates;
    std::optional<RTCSessionDescription> remote;
    RemoteCandidates remoteCandidates;  // what addIceCandidate lets through to the engine
    RTCSctpTransport* sctp = nullptr;  // owned by the connection object, once there is one
    ConnectionHealth health;
    ConnectionHealth::States states{RTCPeerConnectionState::New, RTCIceConnectionState::New};
    QTimer* watchdog = nullptr;
    GstWebRTCDTLSTransportState dtlsState = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    bool dtlsWatched = false;
    std::map<quint64, std::function<void()>> pending;  // rejects of the awaitables in flight
    quint64 nextPending = 1;
    std::map<int, QPointer<MediaStreamTrack>> remoteTracks;  // by m-line index, announced once each
    RoundTrips roundTrips;  // from the sender's answers to our reference times
    bool usesRelays = false;  // TURN servers configured: their allocations are released at close
    bool closed = false;

    // Registers an awaitable so that close() can fail it; gives its key.
    template <typename T>
    quint64 track(platform::Pending<T> pending) {
        const quint64 key = nextPending++;
        this->pending.emplace(key, [pending]() mutable { pending.reject(RTCError("the peer connection is closed")); });
        return key;
    }
    void untrack(quint64 key) { pending.erase(key); }
    void checkOpen() const {
        if (closed) throw RTCError("the peer connection is closed");
    }
    void reevaluate();
    void deliverCandidate(RTCIceCandidate candidate);  // the icecandidate event, or held (see settingLocal)
    void releaseCandidates();
    // The association under the data channels is gone (connection failed, DTLS transport closed,
    // SCTP error): as in a browser, each channel moves to "closed" and says so. webrtcbin leaves
    // them "open" for ever, so a view would take a dead agent for a controlled one. With a stream,
    // only the channel on it: a send on that stream failed, and webrtcbin leaves that one "open"
    // too while everything sent on it is lost.
    void closeChannels(std::optional<int> stream = std::nullopt);
    void close();
    // The track events of an applied remote description: one per audio/video section the peer sends on.
    void announceRemoteTracks();
    // One section's track event, unless it was announced already; mline -1 when unknown.
    void announceTrack(int mline, const QString& kind);
    RTCDataChannel* adopt(GstWebRTCDataChannel* channel);  // takes the reference
};

struct RTCRtpTransceiver::Impl {
    GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned reference
    QString kind;
    RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendRecv;
    ~Impl() {
        if (transceiver) gst_object_unref(transceiver);
    }
};

using ChannelBridge = Bridge<RTCDataChannel::Impl>;

struct RTCDataChannel::Impl {
    Impl(RTCDataChannel* owner, GstWebRTCDataChannel* channel);
    ~Impl();
    void connect();
    void closeSilently();  // the peer connection closed: no more signals
    void transportClosed();  // "closed", emitted once; then no more signals
    // Closes the open ones once what was sent has left (bounded); blocks, so only on a closing thread.
    static void closeAfterSending(const std::vector<GstWebRTCDataChannel*>& channels);

    RTCDataChannel* owner;
    GstWebRTCDataChannel* channel;  // owned reference
    std::shared_ptr<ChannelBridge> bridge;
    RTCDataChannelState state = RTCDataChannelState::Connecting;
    bool closed = false;
};

// Builds the W3C report from webrtcbin's get-stats reply and our own measurements.
class Stats {
public:
    // `frames`: the receive meter as it stood when the engine made the reply.
    static RTCStatsReport build(RTCPeerConnection::Impl& pc, const GstStructure* reply,
                                const ReceiveMeter::Snapshot& frames);
    // webrtcbin 1.22 gives each candidate the other side's type (gstwebrtcstats.c took strcmp's
    // result as a match; right in 1.26.2), seen here by a pair naming a candidate of the other
    // side: then each candidate a pair names gets the type of its side. A report without that
    // stays as it is.
    static void nameCandidates(RTCStatsReport& report);
};

RTCDataChannelState toChannelState(GstWebRTCDataChannelState state);

}  // namespace korvalen::webrtc
