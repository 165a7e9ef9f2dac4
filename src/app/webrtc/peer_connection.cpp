#include "webrtc/peer_connection.h"

#include "platform/clock.h"
#include "webrtc/closing_threads.h"
#include "webrtc/codecs.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_identity.h"
#include "webrtc/engine_impl.h"
#include "webrtc/engine_stop.h"
#include "webrtc/gst_object.h"
#include "webrtc/ice_agent.h"
#include "webrtc/jitter_buffer.h"
#include "webrtc/receive_chain.h"
#include "webrtc/transport_feedback.h"
#include "webrtc/remote_candidates.h"
#include "webrtc/rtcp_admission.h"
#include "webrtc/sctp_reassembly.h"
#include "webrtc/sdp.h"
#include "webrtc/video_decoders.h"
#include "webrtc/webrtc_plugin.h"

#include <gst/sdp/sdp.h>

#include <QRegularExpression>
#include <QUuid>

#include <cstdio>
#include <memory>
#include <optional>

namespace korvalen::webrtc {

using platform::Pending;
using platform::Done;

namespace {

using PeerImpl = RTCPeerConnection::Impl;

// `atReply`, where given, runs on the engine's thread the moment the promise settles, before the
// reply is posted: for what must be read at the same moment as the engine's answer.
GstPromise* promiseFor(const std::shared_ptr<PeerBridge>& bridge,
                       std::function<void(PeerImpl&, const GstStructure*)> onReply,
                       std::function<void()> atReply = {}) {
    struct Context {
        std::shared_ptr<PeerBridge> bridge;
        std::function<void(PeerImpl&, const GstStructure*)> onReply;
        std::function<void()> atReply;
    };
    auto* context = new Context{bridge, std::move(onReply), std::move(atReply)};
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto* context = static_cast<Context*>(data);
            // The change function runs once the promise has settled, so this wait returns at once.
            const GstStructure* reply =
                gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
            if (context->atReply) context->atReply();
            std::shared_ptr<GstStructure> copy(reply ? gst_structure_copy(reply) : nullptr,
                                               [](GstStructure* s) { if (s) gst_structure_free(s); });
            context->bridge->post([onReply = context->onReply, copy](PeerImpl& impl) { onReply(impl, copy.get()); });
        },
        context, [](gpointer data) { delete static_cast<Context*>(data); });
}

std::optional<std::string> replyError(const GstStructure* reply) {
    if (!reply) return std::string("the engine gave no answer");
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error && error->message ? error->message : "engine error";
        if (error) g_error_free(error);
        return text;
    }
    return std::nullopt;
}

GstWebRTCSDPType sdpType(const QString& type) {
    if (type == QLatin1String("offer")) return GST_WEBRTC_SDP_TYPE_OFFER;
    if (type == QLatin1String("answer")) return GST_WEBRTC_SDP_TYPE_ANSWER;
    if (type == QLatin1String("pranswer")) return GST_WEBRTC_SDP_TYPE_PRANSWER;
    if (type == QLatin1String("rollback")) return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    throw RTCError("unknown session description type " + type.toStdString());
}

QString sdpText(const GstWebRTCSessionDescription* description) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// ---- engine-thread callbacks -------------------------------------------------------------------

struct EngineContext {
    std::shared_ptr<PeerBridge> bridge;
    std::shared_ptr<MediaShared> media;
    GstElement* pipeline;  // not owned: the context lives no longer than the pipeline's elements
};
EngineContext& contextOf(gpointer data) { return *static_cast<EngineContext*>(data); }
void freeContext(gpointer data, GClosure*) { delete static_cast<EngineContext*>(data); }
void freeContextNotify(gpointer data) { delete static_cast<EngineContext*>(data); }

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // webrtcbin 1.26 ends gathering with an empty line (1.22 with nothing): that is the end of
    // candidates, a candidate without a line.
    std::optional<QString> line;
    if (candidate && *candidate) line = QString::fromUtf8(candidate);
    contextOf(data).bridge->post([mline, line](PeerImpl& impl) {
        RTCIceCandidate event;
        event.candidate = line;
        event.sdpMLineIndex = int(mline);
        impl.deliverCandidate(std::move(event));
    });
}

// Read here, on the engine thread that notifies (webrtcbin drops its lock around the notify), and
// posted: the UI thread never reads them from the element, whose lock a description being applied
// holds for as long as the engine chews on it.
void onStateNotify(GObject* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState connection;
    GstWebRTCICEConnectionState ice;
    g_object_get(webrtc, "connection-state", &connection, "ice-connection-state", &ice, nullptr);
    contextOf(data).bridge->post([connection, ice](PeerImpl& impl) {
        impl.health.engineState(connection);
        impl.health.engineIceState(ice);
        impl.reevaluate();
    });
}

void onNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data) {
    JitterBuffer::configure(jitterBuffer, ssrc, contextOf(data).media);
}

void onPeerLeft(GstElement*, guint, guint, gpointer data) {
    const int64_t now = platform::steadyMicros();
    contextOf(data).bridge->post([now](PeerImpl& impl) {
        impl.health.peerLeft(now);
        impl.reevaluate();
    });
}

GstPadProbeReturn onTransportIn(GstPad*, GstPadProbeInfo*, gpointer data) {
    contextOf(data).media->lastPacketUs = platform::steadyMicros();
    return GST_PAD_PROBE_OK;
}

// The stream this thread last sent on through sctpenc; -1 before any. sctpenc's "Failed to send
// data" names no stream, but it is posted on the thread of the failed send, where the bus's sync
// handler runs too: the thread of the channel's own source in webrtcbin, which sends on that
// channel's stream only. A probe on each of the encoder's stream pads ("sink_<id>") notes it.
thread_local int sendingStream = -1;

GstPadProbeReturn onStreamSend(GstPad*, GstPadProbeInfo*, gpointer stream) {
    sendingStream = GPOINTER_TO_INT(stream);
    return GST_PAD_PROBE_OK;
}

void onEncoderPad(GstElement*, GstPad* pad, gpointer) {
    unsigned id = 0;
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK || std::sscanf(GST_PAD_NAME(pad), "sink_%u", &id) != 1 || id > 0xffff) return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onStreamSend,
                      GINT_TO_POINTER(int(id)), nullptr);
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto& context = contextOf(data);
    JitterBuffer::keepRetransmissionReceiver(element, context.media);
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (g_strcmp0(name, "sctpdec") == 0) {
        SctpReassembly::attach(element);
        SctpDelivery::attachDecoder(element, context.media->delivery);
    }
    if (g_strcmp0(name, "sctpenc") == 0) {
        SctpDelivery::attachEncoder(element, context.media->delivery);
        g_signal_connect(element, "pad-added", G_CALLBACK(onEncoderPad), nullptr);
    }
    if (g_strcmp0(name, "srtpdec") == 0) {
        StreamAdmission::guard(element, context.media->streams);
        RtcpAdmission::guardDecoder(element);
    }
    if (g_strcmp0(name, "nicesrc") != 0) return;
    // Every packet from the peer (RTP, RTCP, DTLS, SCTP) passes here: the consent signal.
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src) return;
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onTransportIn, new EngineContext{context.bridge, context.media, context.pipeline},
                      freeContextNotify);
    gst_object_unref(src);
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& context = contextOf(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    QString kind = QStringLiteral("video");
    if (caps) {
        if (const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) kind = QString::fromUtf8(media);
        gst_caps_unref(caps);
    }
    int mline = -1;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (hasProperty(pad, "transceiver")) g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        guint index = 0;
        g_object_get(transceiver, "mlineindex", &index, nullptr);
        mline = int(index);
        gst_object_unref(transceiver);
    }
    ReceiveChain::link(context.pipeline, pad, kind == QLatin1String("video"), context.media);
    // Normally announced when the remote description was applied; this covers media on a section
    // the description did not say the peer would send on.
    context.bridge->post([kind, mline](PeerImpl& impl) { impl.announceTrack(mline, kind); });
}

// The channels the peer opened so far, counted on webrtcbin's thread that announces them.
struct PeerChannels {
    std::shared_ptr<PeerBridge> bridge;
    std::atomic<int> opened{0};
};

void onDataChannel(GstElement*, GObject* object, gpointer data) {
    auto& peer = *static_cast<PeerChannels*>(data);
    auto* channel = GST_WEBRTC_DATA_CHANNEL(object);
    if (peer.opened.fetch_add(1) >= RTCPeerConnection::kMaxPeerChannels) {
        gst_webrtc_data_channel_close(channel);  // queued to the engine's own thread
        return;
    }
    // Held until the post has run or been dropped (the connection closed in between).
    std::shared_ptr<GstWebRTCDataChannel> held(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)),
                                               [](GstWebRTCDataChannel* c) { gst_object_unref(c); });
    peer.bridge->post([held](PeerImpl& impl) {
        emit impl.owner->dataChannel(impl.adopt(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(held.get()))));
    });
}

// Whether an error from an SCTP element is the association's end, not one stream's. sctpenc says
// "Failed to send data" when a send on one stream fails (a stream the association does not have:
// a peer's channel on stream 1030, past the 1024 we open, had every channel closed with the
// association's error); the association itself going wrong it says otherwise ("SCTP association
// went into error state"), and so does sctpdec. Which stream failed, sendingStream says.
bool associationLost(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const bool streamSend = error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_WRITE &&
                            debug && g_strstr_len(debug, -1, "Failed to send data");
    if (error) g_error_free(error);
    g_free(debug);
    return !streamSend;
}

const char* factoryOf(GstElement* element) {
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    // A failing hardware decoder gives way to the software one; the session goes on.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !VideoDecoders::failed(GST_MESSAGE_SRC(message))) {
        const QString source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)));
        const QString factoryName = QString::fromUtf8(
            factoryOf(GST_IS_ELEMENT(GST_MESSAGE_SRC(message)) ? GST_ELEMENT(GST_MESSAGE_SRC(message)) : nullptr));
        // The SCTP association broke: the peer is gone (webrtcbin leaves the data channel "open").
        if ((factoryName.startsWith(QLatin1String("sctp")) || source.startsWith(QLatin1String("sctp"))) &&
            associationLost(message)) {
            const int64_t now = platform::steadyMicros();
            contextOf(data).bridge->post([now](PeerImpl& impl) {
                impl.health.peerLeft(now);
                impl.reevaluate();
                impl.closeChannels();
            });
        } else if (factoryName == QLatin1String("sctpenc") && sendingStream >= 0) {
            // Every later send on that stream is lost as well: its channel is closed.
            contextOf(data).bridge->post([stream = sendingStream](PeerImpl& impl) { impl.closeChannels(stream); });
        }
    }
    // A sync handler that drops a message owns it: each one holds its source element (and so the
    // whole pipeline) until it is unreffed.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

template <typename Handler>
void connectEngine(gpointer instance, const char* signal, Handler handler, const EngineContext& context) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new EngineContext(context), freeContext, GConnectFlags(0));
}

}  // namespace

// ---- the peer connection ------------------------------------------------------------------------

void RTCPeerConnection::Impl::deliverCandidate(RTCIceCandidate candidate) {
    if (settingLocal) {
        heldCandidates.push_back(std::move(candidate));
        return;
    }
    if (local && candidate.sdpMLineIndex) candidate.sdpMid = Sdp::midOf(local->sdp, *candidate.sdpMLineIndex);
    emit owner->iceCandidate(candidate);
}

void RTCPeerConnection::Impl::releaseCandidates() {
    settingLocal = false;
    QPointer<RTCPeerConnection> alive(owner);
    for (RTCIceCandidate& candidate : std::exchange(heldCandidates, {})) {
        if (!alive || closed) return;  // a handler may close or delete the connection
        deliverCandidate(std::move(candidate));
    }
}

void RTCPeerConnection::Impl::reevaluate() {
    if (closed || !webrtc) return;
    if (const int64_t last = media->lastPacketUs.load(); last != 0) health.packetArrived(last);
    const auto next = health.evaluate(platform::steadyMicros());
    const auto previous = std::exchange(states, next);
    QPointer<RTCPeerConnection> guard(owner);
    if (next.ice != previous.ice) emit owner->iceConnectionStateChanged(next.ice);
    if (guard && !closed && next.connection != previous.connection) emit owner->connectionStateChanged(next.connection);
    if (guard && !closed && next.connection == RTCPeerConnectionState::Failed) closeChannels();
}

void RTCPeerConnection::Impl::closeChannels(std::optional<int> stream) {
    QPointer<RTCPeerConnection> alive(owner);
    for (const QPointer<RTCDataChannel>& channel : std::vector(channels)) {
        if (!alive || closed) return;  // a handler may close or delete the connection
        if (channel && (!stream || channel->id() == stream)) channel->impl()->transportClosed();
    }
}

void RTCPeerConnection::Impl::announceRemoteTracks() {
    const Sdp::Parsed theirSdp(remote->sdp);
    const Sdp::Parsed ourSdp(local ? local->sdp : QString());
    const std::vector<QString> kinds = theirSdp.mediaKinds();
    for (int mline = 0; mline < int(kinds.size()); ++mline) {
        if (kinds[mline] != QLatin1String("video") && kinds[mline] != QLatin1String("audio")) continue;
        const QString theirs = theirSdp.directionOf(mline);
        if (theirs != QLatin1String("sendrecv") && theirs != QLatin1String("sendonly")) continue;
        const QString ours = local ? ourSdp.directionOf(mline) : QStringLiteral("sendrecv");
        if (ours != QLatin1String("sendrecv") && ours != QLatin1String("recvonly")) continue;
        announceTrack(mline, kinds[mline]);
        if (closed) return;  // a listener closed the connection
    }
}

void RTCPeerConnection::Impl::announceTrack(int mline, const QString& kind) {
    if (closed || (mline >= 0 && remoteTracks.count(mline))) return;
    const Sdp::Msid msid = remote ? Sdp::msidOf(remote->sdp, mline) : Sdp::Msid{};
    const QString trackId = msid.track.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : msid.track;
    auto* track = new MediaStreamTrack(trackId, kind, owner);
    if (kind == QLatin1String("video")) track->setFrameSource(media->frames);
    if (mline >= 0) remoteTracks[mline] = track;
    RTCTrackEvent event;
    event.track = track;
    for (const QString& id : msid.streams) {
        auto* stream = new MediaStream(id, owner);
        stream->addTrack(track);
        event.streams.push_back(stream);
    }
    emit owner->track(event);
}

void RTCPeerConnection::Impl::close() {
    if (closed) return;
    closed = true;
    health.close();
    states = {RTCPeerConnectionState::Closed, RTCIceConnectionState::Closed};
    bridge->close();
    if (watchdog) watchdog->stop();
    for (const auto& channel : channels)
        if (channel) channel->impl()->closeSilently();
    auto rejects = std::exchange(pending, {});
    for (auto& [key, reject] : rejects) reject();
    // Stopping joins the streaming threads and first lets the channels send what they hold: it must
    // not hold up the UI thread, and the elements may be finalised there or here.
    auto held = std::exchange(engineChannels, {});
    if (GstElement* doomed = std::exchange(pipeline, nullptr)) {
        GstElement* engine = usesRelays ? GST_ELEMENT(gst_object_ref(std::exchange(webrtc, nullptr))) : nullptr;
        webrtc = nullptr;
        ClosingThreads::start([doomed, engine, held = std::move(held)] {
            RTCDataChannel::Impl::closeAfterSending(held);
            if (engine) {
                IceAgent::releaseRelays(engine);  // before the pipeline stops
                gst_object_unref(engine);
            }
            EngineStop::stop(doomed);
            for (GstWebRTCDataChannel* channel : held) gst_object_unref(channel);
            gst_object_unref(doomed);
        });
    } else {
        for (GstWebRTCDataChannel* channel : held) gst_object_unref(channel);
    }
}

RTCDataChannel* RTCPeerConnection::Impl::adopt(GstWebRTCDataChannel* channel) {
    engineChannels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    auto* result = new RTCDataChannel(new RTCDataChannel::Impl(nullptr, channel), owner);
    channels.emplace_back(result);
    return result;
}

RTCPeerConnection::RTCPeerConnection(QObject* parent) : QObject(parent), _impl(new Impl(this)) {}

RTCPeerConnection::~RTCPeerConnection() {
    _impl->close();
    delete _impl;
}

RTCPeerConnection* RTCPeerConnection::create(const RTCConfiguration& configuration, QObject* parent) {
    WebRtcPlugin::sessionStarting();
    std::unique_ptr<RTCPeerConnection> pc(new RTCPeerConnection(parent));
    Impl& impl = *pc->_impl;
    impl.pipeline = gst_pipeline_new(nullptr);
    impl.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!impl.pipeline || !impl.webrtc) throw RTCError("webrtcbin is not available");
    DtlsCertificate::use(impl.webrtc);
    gst_bin_add(GST_BIN(impl.pipeline), impl.webrtc);
    const GstWebRTCBundlePolicy bundlePolicy = configuration.bundlePolicy == RTCBundlePolicy::MaxCompat
                                                   ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                                                   : GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
    g_object_set(impl.webrtc, "bundle-policy", bundlePolicy, "latency", guint(impl.media->latencyMs.load()), nullptr);
    if (const QString stun = configuration.stunServer(); !stun.isEmpty())
        g_object_set(impl.webrtc, "stun-server", stun.toUtf8().constData(), nullptr);
    const std::vector<QString> turnServers = configuration.turnServers();
    for (const QString& turn : turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(impl.webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (!added) throw RTCError("RTCConfiguration: TURN server not accepted");
    }
    impl.usesRelays = !turnServers.empty();
    if (configuration.iceTransportPolicy == RTCIceTransportPolicy::Relay && hasProperty(impl.webrtc, "ice-transport-policy"))
        gst_util_set_object_arg(G_OBJECT(impl.webrtc), "ice-transport-policy", "relay");
    IceAgent::tune(impl.webrtc, IceAgent::Gathering::Interfaces);

    const EngineContext context{impl.bridge, impl.media, impl.pipeline};
    connectEngine(impl.webrtc, "on-ice-candidate", onIceCandidate, context);
    connectEngine(impl.webrtc, "notify::connection-state", onStateNotify, context);
    connectEngine(impl.webrtc, "notify::ice-connection-state", onStateNotify, context);
    connectEngine(impl.webrtc, "pad-added", onPadAdded, context);
    g_signal_connect_data(impl.webrtc, "on-data-channel", G_CALLBACK(onDataChannel), new PeerChannels{impl.bridge},
                          [](gpointer data, GClosure*) { delete static_cast<PeerChannels*>(data); }, GConnectFlags(0));
    connectEngine(impl.pipeline, "deep-element-added", onDeepElementAdded, context);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin")) {
        connectEngine(rtpbin, "new-jitterbuffer", onNewJitterBuffer, context);
        connectEngine(rtpbin, "on-bye-ssrc", onPeerLeft, context);
        connectEngine(rtpbin, "on-bye-timeout", onPeerLeft, context);
        connectEngine(rtpbin, "on-timeout", onPeerLeft, context);
        RtcpAdmission::attach(rtpbin);
        gst_object_unref(rtpbin);
    }
    GstBus* bus = gst_element_get_bus(impl.pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, new EngineContext(context), freeContextNotify);
    gst_object_unref(bus);

    // create-data-channel needs a running element.
    if (gst_element_set_state(impl.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw RTCError("the WebRTC pipeline does not start");
    RTCPeerConnection* result = pc.release();
    impl.watchdog = new QTimer(result);
    impl.watchdog->setInterval(250);
    QObject::connect(impl.watchdog, &QTimer::timeout, result, [result] { result->_impl->reevaluate(); });
    impl.watchdog->start();
    return result;
}

RTCRtpTransceiver* RTCPeerConnection::addTransceiver(const QString& kind, const RTCRtpTransceiverInit& init) {
    _impl->checkOpen();
    if (kind != QLatin1String("video") && kind != QLatin1String("audio"))
        throw RTCError("unknown transceiver kind " + kind.toStdString());
    auto codecs = Codecs::receiveCapabilities(kind).codecs;
    if (codecs.empty()) throw RTCError("no " + kind.toStdString() + " codec is installed");
    // Only the first entry of each codec by default: the full list is for setCodecPreferences.
    std::vector<RTCRtpCodecCapability> defaults;
    for (const auto& codec : codecs)
        if (Codecs::isMediaCodec(codec) || codec.mimeType.endsWith(QLatin1String("/rtx"))) defaults.push_back(codec);
    const auto preferences = Codecs::toCaps(kind, defaults);
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    switch (init.direction) {
    case RTCRtpTransceiverDirection::SendRecv: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV; break;
    case RTCRtpTransceiverDirection::SendOnly: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY; break;
    case RTCRtpTransceiverDirection::RecvOnly: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY; break;
    case RTCRtpTransceiverDirection::Inactive: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE; break;
    case RTCRtpTransceiverDirection::Stopped:
        gst_caps_unref(preferences.caps);
        throw RTCError("a new transceiver cannot be stopped");
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(_impl->webrtc, "add-transceiver", direction, preferences.caps, &transceiver);
    gst_caps_unref(preferences.caps);
    if (!transceiver) throw RTCError("the engine refused the transceiver");
    // Every transceiver asks for retransmissions: with BUNDLE, webrtcbin gives each jitter buffer the
    // setting of the last transceiver with a known SSRC (1.22.0 and 1.26.2 alike), so on every version.
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    auto* impl = new RTCRtpTransceiver::Impl;
    impl->transceiver = transceiver;
    impl->kind = kind;
    impl->direction = init.direction;
    auto* result = new RTCRtpTransceiver(impl, this);
    _impl->transceivers.emplace_back(result);
    return result;
}

RTCDataChannel* RTCPeerConnection::createDataChannel(const QString& label, const RTCDataChannelInit& init) {
    _impl->checkOpen();
    if (init.maxPacketLifeTime && init.maxRetransmits)
        throw RTCError("maxPacketLifeTime and maxRetransmits exclude each other");
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                              "protocol", G_TYPE_STRING, init.protocol.toUtf8().constData(),
                                              "negotiated", G_TYPE_BOOLEAN, gboolean(init.negotiated), nullptr);
    if (init.maxPacketLifeTime) gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    if (init.maxRetransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    // An in-band channel's id is chosen by the DTLS role; only a negotiated one takes ours.
    if (init.negotiated) {
        if (!init.id) {
            gst_structure_free(options);
            throw RTCError("a negotiated data channel needs an id");
        }
        gst_structure_set(options, "id", G_TYPE_INT, *init.id, nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(_impl->webrtc, "create-data-channel", label.toUtf8().constData(), options, &channel);
    gst_structure_free(options);
    if (!channel) throw RTCError("the engine refused the data channel");
    return _impl->adopt(channel);
}

namespace {
Pending<RTCSessionDescription> startCreateOffer(PeerImpl& impl);
}

QCoro::Task<RTCSessionDescription> RTCPeerConnection::createOffer() {
    co_return co_await startCreateOffer(*_impl);
}

namespace {

// webrtcbin's offer gives no a=max-message-size, which means 65536 (RFC 8841): libwebrtc and
// Firefox then send us nothing larger. With the decoder's pieces joined again (SctpReassembly)
// we take up to kMaxMessageBytes, and say so next to the SCTP port.
QString withMaxMessageSize(QString sdp) {
    const QString size = QStringLiteral("a=max-message-size:%1").arg(SctpMessageTracker::kMaxMessageBytes);
    static const QRegularExpression given(QStringLiteral("^a=max-message-size:\\d+"), QRegularExpression::MultilineOption);
    if (sdp.contains(given)) return sdp.replace(given, size);
    static const QRegularExpression port(QStringLiteral("^a=sctp-port:\\d+\r\n"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = port.match(sdp);
    if (match.hasMatch()) sdp.insert(match.capturedEnd(), size + QStringLiteral("\r\n"));
    return sdp;
}

// Candidates inside a remote description follow the rules of trickled ones (an answer may carry
// all of them): the engine gets the description without those that RemoteCandidates drops.
void dropCandidates(GstSDPMessage* message, RemoteCandidates& candidates) {
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media);) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            const bool dropped = g_strcmp0(attribute->key, "candidate") == 0 &&
                                 candidates.admit(QStringLiteral("candidate:") + QString::fromUtf8(attribute->value ? attribute->value : ""));
            if (dropped) gst_sdp_media_remove_attribute(media, a);
            else ++a;
        }
    }
}

// Promise-issuing steps are plain functions, not coroutines: g++ 12 miscompiles lambdas that capture
// a coroutine's locals by copy (the copy skips the copy constructor).
Pending<Done> startSetDescription(PeerImpl& impl, const RTCSessionDescription& description, bool local) {
    impl.checkOpen();
    // UTF-8 takes at least one byte per UTF-16 unit: the cheap count rules out a huge text first.
    if (!local && (description.sdp.size() > RTCPeerConnection::kMaxRemoteDescriptionBytes ||
                   description.sdp.toUtf8().size() > RTCPeerConnection::kMaxRemoteDescriptionBytes))
        throw RTCError("setRemoteDescription: the description is larger than " +
                       std::to_string(RTCPeerConnection::kMaxRemoteDescriptionBytes / 1024) + " KiB");
    const GstWebRTCSDPType type = sdpType(description.type);
    GstSDPMessage* message = Sdp::parse(description.sdp);  // throws on malformed text
    if (!local) dropCandidates(message, impl.remoteCandidates);
    GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(type, message);
    Pending<Done> pending;
    const quint64 key = impl.track(pending);
    GstPromise* promise = promiseFor(impl.bridge, [pending, key, description, local](PeerImpl& impl, const GstStructure* reply) mutable {
        impl.untrack(key);
        // A plain promise reply without content means success for set-*-description.
        if (reply && gst_structure_has_field(reply, "error")) {
            if (local) impl.releaseCandidates();
            return pending.reject(RTCError(std::string(local ? "setLocalDescription: " : "setRemoteDescription: ") +
                                           *replyError(reply)));
        }
        if (local) {
            impl.local = description;
            pending.resolve(Done{});
            // Posted after the waiter's resumption: the held candidates follow the description.
            impl.bridge->post([](PeerImpl& impl) { impl.releaseCandidates(); });
            return;
        } else {
            impl.remote = description;
            if (const auto remoteMax = Sdp::Parsed(description.sdp).maxMessageSize()) {
                if (!impl.sctp) impl.sctp = new RTCSctpTransport(impl.owner);
                impl.sctp->setRemoteMaxMessageSize(*remoteMax, SctpMessageTracker::kMaxMessageBytes);
            }
            impl.announceRemoteTracks();  // before the caller resumes, as the W3C order has it
        }
        pending.resolve(Done{});
    });
    if (!local)  // a peer whose certificate is not the one this description names fails the connection
        DtlsIdentity::expect(impl.webrtc, description.sdp, [bridge = impl.bridge] {
            bridge->post([](PeerImpl& impl) {
                impl.health.dtlsState(GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED, platform::steadyMicros());
                impl.reevaluate();
            });
        });
    if (local) impl.settingLocal = true;
    g_signal_emit_by_name(impl.webrtc, local ? "set-local-description" : "set-remote-description", gstDescription, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gstDescription);
    return pending;
}

Pending<RTCSessionDescription> startCreateOffer(PeerImpl& impl) {
    impl.checkOpen();
    Pending<RTCSessionDescription> pending;
    const quint64 key = impl.track(pending);
    GstPromise* promise = promiseFor(impl.bridge, [pending, key](PeerImpl& impl, const GstStructure* reply) mutable {
        impl.untrack(key);
        if (auto error = replyError(reply)) return pending.reject(RTCError("createOffer: " + *error));
        GstWebRTCSessionDescription* offer = nullptr;
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) return pending.reject(RTCError("createOffer: no offer"));
        RTCSessionDescription description{QStringLiteral("offer"), DtlsCertificate::named(withMaxMessageSize(sdpText(offer)))};
        gst_webrtc_session_description_free(offer);
        pending.resolve(std::move(description));
    });
    g_signal_emit_by_name(impl.webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
    return pending;
}

Pending<RTCStatsReport> startGetStats(PeerImpl& impl) {
    impl.checkOpen();
    Pending<RTCStatsReport> pending;
    const quint64 key = impl.track(pending);
    // The frame counters are read with the engine's answer, at the time stamp it gives its
    // objects: read when the answer reached a busy UI thread, up to 0.8 s later, they counted that
    // much more than the stamps covered (36 frames a second where the agent sent 20).
    auto frames = std::make_shared<ReceiveMeter::Snapshot>();
    GstPromise* promise = promiseFor(
        impl.bridge,
        [pending, key, frames](PeerImpl& impl, const GstStructure* reply) mutable {
            impl.untrack(key);
            if (!reply) return pending.reject(RTCError("getStats: the engine gave no answer"));
            try {
                pending.resolve(Stats::build(impl, reply, *frames));
            } catch (const std::exception& error) {
                pending.reject(RTCError(std::string("getStats: ") + error.what()));
            }
        },
        [meter = impl.media->meter, frames] { *frames = meter->snapshot(platform::steadyMicros()); });
    g_signal_emit_by_name(impl.webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    return pending;
}

void watchDtls(PeerImpl& impl) {
    if (impl.dtlsWatched || impl.transceivers.empty() || !impl.transceivers.front()) return;
    GstWebRTCRTPTransceiver* transceiver = impl.transceivers.front()->impl()->transceiver;
    GstWebRTCRTPReceiver* receiver = nullptr;
    g_object_get(transceiver, "receiver", &receiver, nullptr);
    if (!receiver) return;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(receiver, "transport", &transport, nullptr);
    gst_object_unref(receiver);
    if (!transport) return;
    impl.dtlsWatched = true;
    g_signal_connect_data(
        transport, "notify::state",
        G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
            GstWebRTCDTLSTransportState state;
            g_object_get(object, "state", &state, nullptr);
            const int64_t now = platform::steadyMicros();
            contextOf(data).bridge->post([state, now](PeerImpl& impl) {
                impl.dtlsState = state;
                impl.health.dtlsState(state, now);
                impl.reevaluate();
                if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) impl.closeChannels();
            });
        }),
        new EngineContext{impl.bridge, impl.media, impl.pipeline}, freeContext, GConnectFlags(0));
    gst_object_unref(transport);
}

}  // namespace

QCoro::Task<void> RTCPeerConnection::setLocalDescription(const RTCSessionDescription& description) {
    QPointer<RTCPeerConnection> self(this);
    co_await startSetDescription(*_impl, description, true);
    if (self && !_impl->closed) watchDtls(*_impl);
}

QCoro::Task<void> RTCPeerConnection::setRemoteDescription(const RTCSessionDescription& description) {
    QPointer<RTCPeerConnection> self(this);
    co_await startSetDescription(*_impl, description, false);
    if (!self || _impl->closed) throw RTCError("the peer connection is closed");
    _impl->media->streams->expect(StreamAdmission::namedIn(description.sdp.toStdString()));
    JitterBuffer::tuneSession(_impl->webrtc);
    if (const auto extension = TransportFeedback::extensionId(description.sdp.toStdString()))
        TransportFeedback::attach(_impl->webrtc, *extension);
    RoundTripProbe::attach(_impl->webrtc, [bridge = _impl->bridge, media = _impl->media](uint32_t sender, double seconds) {
        media->roundTripUs.store(int64_t(seconds * 1e6));  // the key-frame requests' interval
        bridge->post([sender, seconds](PeerImpl& impl) { impl.roundTrips.add(sender, seconds); });
    });
    watchDtls(*_impl);
}

QCoro::Task<void> RTCPeerConnection::addIceCandidate(const RTCIceCandidate& candidate) {
    _impl->checkOpen();
    const QString line = candidate.candidate.value_or(QString());
    const bool endOfCandidates = line.trimmed().isEmpty();
    const QString checked = endOfCandidates ? QString() : Sdp::checkCandidate(line);
    if (!endOfCandidates)
        if (const auto reason = _impl->remoteCandidates.admit(checked))
            throw RTCError("addIceCandidate: dropped, " + reason->toStdString());
    std::optional<int> mline = candidate.sdpMLineIndex;
    if (!mline && candidate.sdpMid) {
        if (_impl->remote) mline = Sdp::mlineOf(_impl->remote->sdp, *candidate.sdpMid);
        if (!mline && _impl->local) mline = Sdp::mlineOf(_impl->local->sdp, *candidate.sdpMid);
    }
    if (!mline && endOfCandidates) mline = 0;
    if (!mline || *mline < 0) throw RTCError("addIceCandidate: no usable sdpMid or sdpMLineIndex");
    g_signal_emit_by_name(_impl->webrtc, "add-ice-candidate", guint(*mline), checked.toUtf8().constData());
    Pending<Done> done;  // resumes from the event loop like every other result
    done.resolve(Done{});
    co_await done;
}

QCoro::Task<RTCStatsReport> RTCPeerConnection::getStats() {
    co_return co_await startGetStats(*_impl);
}

std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const { return _impl->local; }
std::optional<RTCSessionDescription> RTCPeerConnection::remoteDescription() const { return _impl->remote; }
RTCPeerConnectionState RTCPeerConnection::connectionState() const { return _impl->states.connection; }
RTCIceConnectionState RTCPeerConnection::iceConnectionState() const { return _impl->states.ice; }

std::vector<RTCRtpTransceiver*> RTCPeerConnection::getTransceivers() const {
    std::vector<RTCRtpTransceiver*> result;
    for (const auto& transceiver : _impl->transceivers)
        if (transceiver) result.push_back(transceiver);
    return result;
}

RTCSctpTransport* RTCPeerConnection::sctp() const { return _impl->sctp; }

RTCPeerConnection::PathSigns RTCPeerConnection::pathSigns() const {
    return {_impl->media->lastPacketUs.load(), _impl->media->delivery->oldestUnackedUs(), _impl->media->roundTripUs.load()};
}

void RTCPeerConnection::close() { _impl->close(); }

MediaStream* createLocalMediaStream(const QString& label, QObject* parent) { return new MediaStream(label, parent); }

}  // namespace korvalen::webrtc
