#include "webrtc/engine_impl.h"
#include "webrtc/sdp.h"

#include <gst/webrtc/webrtc.h>

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace korvalen::webrtc {

namespace {

// "packets-received" -> "packetsReceived"
std::string camelCase(const char* name) {
    std::string result;
    bool upper = false;
    for (const char* c = name; *c; ++c) {
        if (*c == '-' || *c == '_') {
            upper = true;
            continue;
        }
        result.push_back(upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c);
        upper = false;
    }
    return result;
}

std::optional<Json> toJson(const GValue* value) {
    const GType type = G_VALUE_TYPE(value);
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: return Json(bool(g_value_get_boolean(value)));
    case G_TYPE_INT: return Json(g_value_get_int(value));
    case G_TYPE_UINT: return Json(g_value_get_uint(value));
    case G_TYPE_INT64: return Json(g_value_get_int64(value));
    case G_TYPE_UINT64: return Json(g_value_get_uint64(value));
    case G_TYPE_LONG: return Json(int64_t(g_value_get_long(value)));
    case G_TYPE_ULONG: return Json(uint64_t(g_value_get_ulong(value)));
    case G_TYPE_FLOAT: return Json(double(g_value_get_float(value)));
    case G_TYPE_DOUBLE: return Json(g_value_get_double(value));
    case G_TYPE_STRING: {
        const char* text = g_value_get_string(value);
        return text ? Json(text) : Json();
    }
    case G_TYPE_ENUM: {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(type));
        GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
        std::optional<Json> result;
        if (entry) result = Json(entry->value_nick);
        g_type_class_unref(klass);
        return result;
    }
    default: return std::nullopt;  // nested engine structures are not W3C members
    }
}

RTCStats convert(const GstStructure* structure) {
    RTCStats stats;
    GstWebRTCStatsType type = GstWebRTCStatsType(0);
    if (gst_structure_get_enum(structure, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
        if (GEnumValue* entry = g_enum_get_value(klass, type)) stats.type = QString::fromUtf8(entry->value_nick);
        g_type_class_unref(klass);
    }
    if (const char* id = gst_structure_get_string(structure, "id")) stats.id = QString::fromUtf8(id);
    gst_structure_get_double(structure, "timestamp", &stats.timestamp);
    for (int i = 0; i < gst_structure_n_fields(structure); ++i) {
        const char* name = gst_structure_nth_field_name(structure, guint(i));
        if (!g_strcmp0(name, "type") || !g_strcmp0(name, "id") || !g_strcmp0(name, "timestamp")) continue;
        if (auto value = toJson(gst_structure_get_value(structure, name))) stats.values[camelCase(name)] = *value;
    }
    return stats;
}

void addFrameFigures(Json& v, const ReceiveMeter::Snapshot& f) {
    v["kind"] = "video";
    v["mediaType"] = "video";
    v["framesReceived"] = f.framesReceived;
    v["framesDecoded"] = f.framesDecoded;
    v["framesPerSecond"] = f.framesPerSecond;
    if (f.frameWidth > 0) v["frameWidth"] = f.frameWidth;
    if (f.frameHeight > 0) v["frameHeight"] = f.frameHeight;
    v["totalDecodeTime"] = f.totalDecodeTime;
    v["freezeCount"] = f.freezeCount;
    v["totalFreezesDuration"] = f.totalFreezesDuration;
    v["jitterBufferDelay"] = f.jitterBufferDelay;
    v["jitterBufferEmittedCount"] = f.jitterBufferEmittedCount;
    v["jitterBufferTargetDelay"] = f.jitterBufferTargetDelay;
    v["jitterBufferMinimumDelay"] = f.jitterBufferMinimumDelay;
    if (!f.decoderImplementation.empty()) {
        v["decoderImplementation"] = f.decoderImplementation;
        v["powerEfficientDecoder"] = f.powerEfficientDecoder;
    }
}

const char* dtlsName(GstWebRTCDTLSTransportState state) {
    switch (state) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED: return "closed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED: return "failed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED: return "connected";
    default: return "new";
    }
}

std::optional<uint64_t> ssrcOf(const RTCStats& stats) {
    const auto ssrc = stats.values.find("ssrc");
    if (ssrc == stats.values.end() || !ssrc->is_number()) return std::nullopt;
    return ssrc->get<uint64_t>();
}

// What our own measurements give the report, read from the connection once, before the report is
// touched.
struct Measured {
    ReceiveMeter::Snapshot frames;
    uint64_t framesDropped = 0;          // decoded pictures replaced before they were shown
    std::optional<uint64_t> packetsLost;  // given up by the stream's jitter buffer
    std::optional<guint> retransmitted;  // taken in by rtprtxreceive, once it exists
    std::optional<Sdp::Rtpmap> codec;    // the received payload type, as the answer names it
    std::set<uint64_t> repairSsrcs;      // the answer's retransmission SSRCs
};

// The second SSRC of each "a=ssrc-group:FID" line.
std::set<uint64_t> repairSsrcsOf(const QString& sdp) {
    std::set<uint64_t> ssrcs;
    static const QRegularExpression fid(QStringLiteral("^a=ssrc-group:FID +\\d+ +(\\d+)"),
                                        QRegularExpression::MultilineOption);
    for (auto it = fid.globalMatch(sdp); it.hasNext();) ssrcs.insert(it.next().captured(1).toULongLong());
    return ssrcs;
}

Measured measure(RTCPeerConnection::Impl& pc, const ReceiveMeter::Snapshot& frames) {
    Measured measured;
    measured.frames = frames;
    measured.framesDropped = pc.media->frames->framesDropped();
    measured.packetsLost = pc.media->jitterBuffers.packetsGivenUp(measured.frames.ssrc);
    if (GstElement* rtx = pc.media->retransmissionReceiver.load()) {
        guint received = 0;
        g_object_get(rtx, "num-rtx-packets", &received, nullptr);
        measured.retransmitted = received;
    }
    if (pc.remote) {
        measured.repairSsrcs = repairSsrcsOf(pc.remote->sdp);
        if (measured.frames.payloadType >= 0) measured.codec = Sdp::rtpmapOf(pc.remote->sdp, measured.frames.payloadType);
    }
    return measured;
}

RTCStatsReport fromReply(const GstStructure* reply) {
    RTCStatsReport report;
    for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
        const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, guint(i)));
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
        RTCStats stats = convert(gst_value_get_structure(value));
        if (!stats.type.isEmpty()) report.push_back(std::move(stats));
    }
    return report;
}

// Retransmissions come on an SSRC of their own (the second one of an "a=ssrc-group:FID" line);
// W3C counts them inside the stream they repair, so that SSRC gets no inbound-rtp object
// (readers would take it for a second video stream) and no remote-outbound-rtp object either
// (webrtcbin makes an empty one whose localId would name the inbound-rtp that is gone).
void dropRepairStreams(RTCStatsReport& report, const std::set<uint64_t>& repairSsrcs) {
    std::erase_if(report, [&](const RTCStats& stats) {
        const auto ssrc = ssrcOf(stats);
        return (stats.type == QLatin1String("inbound-rtp") || stats.type == QLatin1String("remote-outbound-rtp")) &&
               ssrc && repairSsrcs.count(*ssrc);
    });
}

// An inbound-rtp object stands for a stream of RTP packets (W3C: made when the first packet
// arrives). webrtcbin makes one for every source its RTP session knows, also for an SSRC that
// only RTCP named (an SDES or a report from an SSRC that sends nothing): one such report made
// readers, who take the last video object, read 0 fps and 0 x 0 while the picture played.
void dropSilentSources(RTCStatsReport& report, uint32_t videoSsrc) {
    std::erase_if(report, [&](const RTCStats& stats) {
        if (stats.type != QLatin1String("inbound-rtp")) return false;
        if (videoSsrc != 0 && ssrcOf(stats) == videoSsrc) return false;
        const auto packets = stats.values.find("packetsReceived");
        return packets == stats.values.end() || !packets->is_number() || packets->get<double>() <= 0;
    });
}

// The received video stream: the index of the inbound-rtp object of the SSRC the probes saw.
// webrtcbin drops an SSRC from its map of streams when its RTP source times out (5 s without
// packets) or says BYE, and reports no inbound-rtp object for an SSRC it does not map, also once
// the stream's packets come again: after an interruption the pictures played while every video
// figure read "—". The stream whose frames are decoded always has its object: ours then.
std::optional<size_t> videoObject(RTCStatsReport& report, const ReceiveMeter::Snapshot& frames) {
    if (frames.ssrc == 0) return std::nullopt;
    std::optional<size_t> video;
    for (size_t i = 0; i < report.size(); ++i)
        if (report[i].type == QLatin1String("inbound-rtp") && ssrcOf(report[i]) == frames.ssrc) video = i;
    if (video || frames.framesDecoded == 0) return video;
    report.push_back(RTCStats{QStringLiteral("inbound-rtp-video-%1").arg(frames.ssrc), QStringLiteral("inbound-rtp"),
                              report.empty() ? 0.0 : report.front().timestamp, Json{{"ssrc", frames.ssrc}}});
    return report.size() - 1;
}

void addVideoFigures(Json& v, const Measured& measured) {
    addFrameFigures(v, measured.frames);
    v["framesDropped"] = measured.framesDropped;
    // What stayed lost after repair, as W3C counts it (expected − received, retransmissions
    // included): the packets the jitter buffer gave up on. The RTP session's own figure is
    // not that: it read 0 while pictures broke for want of packets that never came.
    if (measured.packetsLost) v["packetsLost"] = *measured.packetsLost;
    if (measured.retransmitted) v["retransmittedPacketsReceived"] = *measured.retransmitted;
}

// The codec id the video object names, given one when it names none.
std::string claimCodecId(Json& video, int payloadType) {
    std::string codecId = video.value("codecId", std::string());
    if (codecId.empty()) codecId = "codec-video-" + std::to_string(payloadType);
    video["codecId"] = codecId;
    return codecId;
}

// webrtcbin leaves the received codec's statistics empty: they are filled from the negotiated
// SDP, in the codec object of that id (made when there is none, at the video object's time).
void addCodec(RTCStatsReport& report, const std::string& codecId, double timestamp, int payloadType,
              const Sdp::Rtpmap& rtpmap) {
    const QString id = QString::fromStdString(codecId);
    auto named = std::find_if(report.rbegin(), report.rend(), [&](const RTCStats& stats) { return stats.id == id; });
    if (named == report.rend()) {
        report.push_back(RTCStats{id, QStringLiteral("codec"), timestamp, Json::object()});
        named = report.rbegin();
    }
    Json& codec = named->values;
    codec["mimeType"] = rtpmap.mimeType.toStdString();
    codec["payloadType"] = payloadType;
    codec["clockRate"] = rtpmap.clockRate;
    if (!rtpmap.fmtp.isEmpty()) codec["sdpFmtpLine"] = rtpmap.fmtp.toStdString();
    codec["transportId"] = codec.value("transportId", std::string());
    if (codec["transportId"].get<std::string>().empty()) codec.erase("transportId");
}

// Candidate pairs: 1.22 gives only the two candidate ids (which are right).
void fillCandidatePairs(RTCStatsReport& report, RTCPeerConnectionState connection) {
    const bool iceUp = connection == RTCPeerConnectionState::Connected || connection == RTCPeerConnectionState::Disconnected;
    for (auto& stats : report) {
        if (stats.type != QLatin1String("candidate-pair")) continue;
        auto& v = stats.values;
        if (!v.contains("state"))
            v["state"] = iceUp ? "succeeded" : (connection == RTCPeerConnectionState::Failed ? "failed" : "in-progress");
        if (!v.contains("nominated")) v["nominated"] = iceUp;
        if (!v.contains("selected")) v["selected"] = iceUp;
    }
}

void addDtlsStates(RTCStatsReport& report, GstWebRTCDTLSTransportState state) {
    for (auto& stats : report)
        if (stats.type == QLatin1String("transport")) stats.values["dtlsState"] = dtlsName(state);
}

// The remote-outbound-rtp object of a sender's SSRC, made when the engine has none yet.
Json& remoteOutboundOf(RTCStatsReport& report, uint32_t sender) {
    const auto found = std::find_if(report.rbegin(), report.rend(), [&](const RTCStats& stats) {
        return stats.type == QLatin1String("remote-outbound-rtp") && ssrcOf(stats) == sender;
    });
    if (found != report.rend()) return found->values;
    const double timestamp = report.empty() ? 0.0 : report.front().timestamp;  // the engine's clock
    report.push_back(RTCStats{QStringLiteral("remote-outbound-rtp-%1").arg(sender), QStringLiteral("remote-outbound-rtp"),
                              timestamp, Json{{"ssrc", sender}}});
    return report.back().values;
}

// The round trips the sender's answers to our reference times gave: on the remote-outbound-rtp
// object of the sender's SSRC and, the latest, as the candidate pair's current one (under BUNDLE
// these reports take the selected pair's path). Where the sender never answers, the members stay
// absent.
void addRoundTrips(RTCStatsReport& report, const RoundTrips& roundTrips, uint32_t videoSsrc) {
    for (const auto& [sender, figures] : roundTrips.bySender()) {
        Json& v = remoteOutboundOf(report, sender);
        if (sender == videoSsrc) v["kind"] = "video";
        v["roundTripTime"] = figures.latest;
        v["totalRoundTripTime"] = figures.total;
        v["roundTripTimeMeasurements"] = figures.count;
    }
    const auto latest = roundTrips.latest();
    if (!latest) return;
    for (auto& stats : report)
        if (stats.type == QLatin1String("candidate-pair") && stats.values.value("selected", false))
            stats.values["currentRoundTripTime"] = *latest;
}

}  // namespace

void Stats::nameCandidates(RTCStatsReport& report) {
    std::map<QString, size_t> byId;
    for (size_t i = 0; i < report.size(); ++i) byId[report[i].id] = i;
    constexpr std::pair<const char*, const char*> kSides[] = {{"localCandidateId", "local-candidate"},
                                                             {"remoteCandidateId", "remote-candidate"}};
    // What each pair names, by side: the candidate's index and the type the pair says it has.
    std::vector<std::pair<size_t, QString>> named;
    bool swapped = false;
    for (const RTCStats& stats : report) {
        if (stats.type != QLatin1String("candidate-pair")) continue;
        for (const auto& [member, type] : kSides) {
            const auto it = byId.find(QString::fromStdString(stats.values.value(member, std::string())));
            if (it == byId.end()) continue;
            const QString& has = report[it->second].type;
            swapped = swapped || (has != QLatin1String(type) && has.endsWith(QLatin1String("-candidate")));
            named.emplace_back(it->second, QString::fromLatin1(type));
        }
    }
    if (!swapped) return;
    for (const auto& [index, type] : named) report[index].type = type;
}

// Each step takes the report and plain values, and finds what it changes in the report itself.
RTCStatsReport Stats::build(RTCPeerConnection::Impl& pc, const GstStructure* reply, const ReceiveMeter::Snapshot& frames) {
    const Measured measured = measure(pc, frames);
    RTCStatsReport report = fromReply(reply);
    dropRepairStreams(report, measured.repairSsrcs);
    dropSilentSources(report, measured.frames.ssrc);
    if (const auto video = videoObject(report, measured.frames)) {
        addVideoFigures(report[*video].values, measured);
        if (measured.codec) {
            const std::string codecId = claimCodecId(report[*video].values, measured.frames.payloadType);
            addCodec(report, codecId, report[*video].timestamp, measured.frames.payloadType, *measured.codec);
        }
    }
    fillCandidatePairs(report, pc.states.connection);
    nameCandidates(report);
    addDtlsStates(report, pc.dtlsState);
    addRoundTrips(report, pc.roundTrips, measured.frames.ssrc);
    return report;
}

}  // namespace korvalen::webrtc
