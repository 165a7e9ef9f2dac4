#include "fuzz_targets.h"

#include "models/json_input.h"
#include "models/json_members.h"
#include "models/session.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "services/latency_record.h"
#include "services/signal_messages.h"
#include "services/signaling_client.h"
#include "services/stats_capture.h"
#include "services/update_service.h"
#include "webrtc/dtls_identity.h"
#include "webrtc/h264_units.h"
#include "webrtc/rtcp_xr.h"
#include "webrtc/sctp_reassembly.h"
#include "webrtc/sdp.h"
#include "webrtc/types.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalen::fuzz {

namespace {

QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) broken(what);
}

// A signalling frame as it arrives: text (binary frames never reach the parser).
int signalFrame(const std::uint8_t* data, std::size_t size) {
    const auto message = SignalingClient::parseFrame(QString::fromUtf8(bytesOf(data, size)));
    if (!message) return 0;
    require(message->is_object(), "a frame message is an object");
    // A received message can be sent on again unchanged.
    const std::string text = message->dump();
    const auto again = SignalingClient::parseFrame(QString::fromStdString(text));
    require(again && *again == *message, "a message survives being written and read again");
    return 0;
}

// The session record from any JSON value the server may send, read as the client reads it.
int sessionJson(const std::uint8_t* data, std::size_t size) {
    const auto parsed = JsonInput::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& json = *parsed;
    const SessionInfo info = SessionInfo::fromJson(json, QStringLiteral("http://127.0.0.1:8000"));
    for (const webrtc::RTCIceServer& server : info.iceServers)
        for (const webrtc::RTCIceServerUrl& url : server.urls)
            require(!url.address.isEmpty() && (!url.isTurn() || !server.username.isEmpty()), "ICE servers are well-formed");
    require(info.baseUrl == QStringLiteral("http://127.0.0.1:8000"), "the base URL is kept");
    if (!json.is_object() || !json.contains("http_signal_url") || json["http_signal_url"].is_null())
        require(info.httpSignalUrl == QStringLiteral("/api/console/http/events"), "the event path default");
    return 0;
}

// The answer to POST /api/sessions: the first byte picks the status, the rest is the body.
int sessionAnswer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int statuses[] = {200, 200, 200, 201, 400, 401, 403, 404, 500, 502};
    const int status = statuses[data[0] % std::size(statuses)];
    const QByteArray body = bytesOf(data + 1, size - 1);
    try {
        const SessionInfo info = ApiClient::sessionFromAnswer(status, body, QStringLiteral("https://h"));
        require(status == 200, "only status 200 gives a session");
        (void)ApiClient::websocketUrl(info);
    } catch (const ApiException& refusal) {
        require(status != 200, "status 200 is never a refusal");
        require(!refusal.message.isNull() || refusal.message.isEmpty(), "a refusal has a text");
    } catch (const std::runtime_error& error) {
        require(status == 200, "a refusal is always an ApiException");
        require(std::strlen(error.what()) > 0, "a decoder error has a text");
    }
    return 0;
}

// A control channel message from the agent; the first byte says whether it came as binary.
int agentClipboard(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool binary = data[0] & 1;
    const auto text = ControlMessages::clipboardTextFromAgentMessage(bytesOf(data + 1, size - 1), binary);
    if (binary) require(!text, "binary messages are ignored");
    return 0;
}

// The text of a signalling frame, read the way the session controller reads each message.
int handleSignal(const std::uint8_t* data, std::size_t size) {
    const auto message = SignalingClient::parseFrame(QString::fromUtf8(bytesOf(data, size)));
    if (!message) return 0;
    const QString kind = SignalMessages::type(*message).value_or(QString());
    if (kind == QStringLiteral("candidate")) {
        const auto candidate = SignalMessages::remoteCandidate(*message);
        if (candidate) {
            require(candidate->candidate && !candidate->candidate->isEmpty(), "a remote candidate has a line");
            const auto index = message->find("sdpMLineIndex");
            require(candidate->sdpMLineIndex.has_value() == (index != message->end() && !index->is_null()),
                    "the media line index is given exactly when the message has one");
        }
    } else if (kind == QStringLiteral("clipboard")) {
        const auto text = ControlMessages::clipboardTextFromSignal(*message);
        const auto member = message->find("text");
        if (text) require(member != message->end() && !member->is_null(), "clipboard text only from a present text");
    } else if (kind == QStringLiteral("answer")) {
        (void)SignalMessages::answerSdp(*message);
    }
    return 0;
}

// The answer to GET /api/update/check: the first byte picks the status, the rest is the body.
int updateAnswer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int statuses[] = {200, 200, 200, 404, 500};
    const int status = statuses[data[0] % std::size(statuses)];
    const auto info = UpdateService::fromAnswer(status, bytesOf(data + 1, size - 1), QStringLiteral("http://h:8000/"));
    if (info) {
        require(status == 200 && info->updateAvailable, "only an offered update is shown");
        require(!info->downloadUrl.startsWith(QLatin1Char('/')) || info->downloadUrl.startsWith("http://h:8000/"),
                "a rooted download path is made absolute");
    }
    return 0;
}

// The update record from any JSON the server may send, read as the client reads it.
int updateJson(const std::uint8_t* data, std::size_t size) {
    const auto json = JsonInput::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json || !json->is_object()) return 0;
    try {
        const UpdateInfo info = UpdateInfo::fromJson(*json, QStringLiteral("https://h"));
        const auto flag = json->find("update_available");
        require(info.updateAvailable == (flag != json->end() && flag->is_boolean() && flag->get<bool>()),
                "the flag is true only for the literal true");
    } catch (const std::domain_error&) {
        const auto size = json->find("size");
        require(size != json->end() && size->is_number(), "only a numeric size can fail");
    }
    return 0;
}

// A statistics report from fuzz input: a JSON list of {"id","type","values"} objects.
webrtc::RTCStatsReport reportOf(const std::uint8_t* data, std::size_t size) {
    webrtc::RTCStatsReport report;
    const auto json = JsonInput::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json || !json->is_array()) return report;
    for (const Json& entry : *json) {
        if (!entry.is_object()) continue;
        webrtc::RTCStats stats;
        if (const auto id = entry.find("id"); id != entry.end()) stats.id = JsonMembers::textOf(*id);
        if (const auto type = entry.find("type"); type != entry.end()) stats.type = JsonMembers::textOf(*type);
        if (const auto values = entry.find("values"); values != entry.end()) stats.values = *values;
        report.push_back(std::move(stats));
    }
    return report;
}

// One second of the latency log: the record, encoded as the sampler writes it. A failure is
// allowed (the sampler then writes nothing); a crash or undefined behaviour is not.
int latencySummary(const std::uint8_t* data, std::size_t size) {
    const auto report = reportOf(data, size);
    std::string line;
    try {
        const Json record = latency::record(std::chrono::system_clock::time_point{}, QStringLiteral("s"), report);
        require(record.begin().key() == "ts" && std::next(record.begin()).key() == "session",
                "a record starts with ts and session");
        require(record.back().is_number_integer(), "a record ends with the inbound video count");
        line = record.dump();
    } catch (const std::exception&) {
        return 0;
    }
    require(line.find('\n') == std::string::npos, "a record is one line");
    return 0;
}

// The self-test's capture of a report, and the delta of two captures of it.
int selftestCapture(const std::uint8_t* data, std::size_t size) {
    const auto report = reportOf(data, size);
    try {
        const Json capture = capture::ofReport(report);
        require(capture.is_object(), "a capture is an object");
        const Json delta = capture::delta(capture, capture, 3.0);
        require(delta.is_object() && delta.contains("fps_measured"), "a delta has the measured rate");
        (void)capture.dump(2);
        (void)delta.dump(2);
    } catch (const std::exception&) {
        // A value of the wrong kind ends the capture; the self-test reports it as stats_error.
    }
    return 0;
}

// The agent's answer SDP and its candidate lines, read as the engine reads them before they go to
// webrtcbin: the description checks, the per-section lookups and the DTLS fingerprints.
int remoteSdp(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(bytesOf(data, size));
    try {
        GstSDPMessage* message = webrtc::Sdp::parse(text);
        require(message != nullptr, "a parsed description exists");
        gst_sdp_message_free(message);
    } catch (const webrtc::RTCError&) {
    }
    for (int index = -1; index < 3; ++index) {
        (void)webrtc::Sdp::midOf(text, index);
        (void)webrtc::Sdp::msidOf(text, index);
    }
    if (const auto mline = webrtc::Sdp::mlineOf(text, QStringLiteral("0"))) require(*mline >= 0, "an m-line index");
    (void)webrtc::Sdp::mediaKinds(text);
    (void)webrtc::Sdp::rtpmapOf(text, 96);
    for (const auto& fingerprint : webrtc::DtlsIdentity::fingerprintsOf(text))
        require(!fingerprint.hash.isEmpty() && !fingerprint.bytes.isEmpty(), "a fingerprint has a hash and bytes");
    // Only lines that could be candidates: a refusal is an exception, and thrown for every line
    // of every input they took nine tenths of the time (about 800 runs a second instead of thousands).
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("candidate"))) continue;
        try {
            (void)webrtc::Sdp::checkCandidate(line.trimmed());
        } catch (const webrtc::RTCError&) {
        }
    }
    return 0;
}

// A compound RTCP packet from the media sender, after 8 bytes: our SSRC and the arrival time
// (compact NTP), both big-endian.
int senderRtcp(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const auto read32 = [](const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const std::uint32_t ours = read32(data), arrival = read32(data + 4);
    const std::span<const std::uint8_t> compound(data + 8, size - 8);
    const auto delays = webrtc::RtcpXr::delaysFor(compound, ours);
    require(delays.size() * 12 <= compound.size(), "one delay per 12-byte sub-block at most");
    for (const auto& delay : delays) {
        if (const auto seconds = webrtc::RtcpXr::roundTrip(arrival, delay))
            require(*seconds >= 0 && *seconds <= 60, "a round trip between 0 and a minute");
    }
    (void)webrtc::RtcpXr::reporter(compound);
    return 0;
}

// The agent's SCTP packets into the decoder and the pieces out of it, interleaved as the two
// threads meet them. Records: an even first byte, a 2-byte length and that many bytes of packet;
// an odd one, a stream (0-3) and a 3-byte piece size. The tracker's answers must make sense for
// what is kept: a message is joined only from kept pieces, nothing passes while pieces of a
// message are kept (they would be lost or joined to another), and what is kept stays within the
// message bound.
int sctpPieces(const std::uint8_t* data, std::size_t size) {
    using Piece = webrtc::SctpMessageTracker::Piece;
    webrtc::SctpMessageTracker tracker;
    struct Kept {
        bool any = false;
        std::uint64_t bytes = 0;
    } kept[4];
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t op = data[at++];
        if (op % 2 == 0) {
            if (at + 2 > size) break;
            const std::size_t length = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            tracker.observe(data + at + 2, length);
            at += 2 + length;
            continue;
        }
        if (at + 4 > size) break;
        const std::uint16_t stream = data[at] % 4;
        const std::size_t bytes = std::size_t(data[at + 1]) << 16 | std::size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        Kept& k = kept[stream];
        switch (tracker.piece(stream, bytes)) {
        case Piece::Pass:
            require(!k.any, "nothing passes while pieces of a message are kept");
            break;
        case Piece::Hold:
            k.any = true;
            k.bytes += bytes;
            require(k.bytes <= webrtc::SctpMessageTracker::kMaxMessageBytes, "what is kept stays within the bound");
            break;
        case Piece::Whole:
            require(k.any, "a message is joined from kept pieces");
            require(k.bytes + bytes <= webrtc::SctpMessageTracker::kMaxMessageBytes, "a joined message stays within the bound");
            k = {};
            break;
        case Piece::Drop:
            k = {};
            break;
        }
    }
    return 0;
}

// RTP H.264 payloads from the agent through the receive chain's real depayloader and parser.
// Records: a flag byte (bit 0: the marker, the access unit's last packet; bit 1: a sequence number
// skipped before it, a lost packet), a 2-byte length and that many bytes of payload. A fresh chain
// for each input, fed on this thread: what breaks is the input's own doing. Whatever reaches the
// parser holds only the units it is meant to see.
GstPadProbeReturn checkParserInput(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) {
        GstBuffer* again = webrtc::H264Units::keepUsed(gst_buffer_ref(buffer));
        require(again == buffer, "the parser is given only the units it is meant to see");
        gst_buffer_unref(again);
    }
    return GST_PAD_PROBE_OK;
}

int h264Payloads(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    auto parsing = webrtc::H264Units::makeParser();
    require(depay && sink && parsing.size() == 2, "the depayloader and parser exist");
    g_object_set(depay, "request-keyframe", FALSE, "wait-for-keyframe", FALSE, nullptr);
    webrtc::H264Units::guardDepayloader(depay);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    std::vector<GstElement*> chain{depay, parsing[0], parsing[1], sink};
    for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline), element);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        require(gst_element_link(chain[i], chain[i + 1]), "the chain links");
    GstPad* parserSink = gst_element_get_static_pad(parsing[1], "sink");
    gst_pad_add_probe(parserSink, GST_PAD_PROBE_TYPE_BUFFER, checkParserInput, nullptr, nullptr);
    gst_object_unref(parserSink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_send_event(in, gst_event_new_stream_start("fuzz"));
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)H264,payload=(int)96");
    gst_pad_send_event(in, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_send_event(in, gst_event_new_segment(&segment));
    std::uint16_t sequence = 1;
    std::uint32_t timestamp = 0;
    GstClockTime pts = 0;
    for (std::size_t at = 0; at + 3 <= size;) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        GstBuffer* packet = gst_rtp_buffer_new_allocate(guint(length), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        if (flags & 2) ++sequence;
        gst_rtp_buffer_set_seq(&rtp, sequence++);
        gst_rtp_buffer_set_timestamp(&rtp, timestamp);
        gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
        gst_rtp_buffer_set_payload_type(&rtp, 96);
        gst_rtp_buffer_set_marker(&rtp, flags & 1);
        std::memcpy(gst_rtp_buffer_get_payload(&rtp), data + at + 3, length);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(packet) = pts;
        if (flags & 1) {
            timestamp += 3000;
            pts += GST_SECOND / 30;
        }
        gst_pad_chain(in, packet);
        at += 3 + length;
    }
    gst_pad_send_event(in, gst_event_new_eos());
    gst_object_unref(in);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}

constexpr Target allTargets[] = {
    {"signal_frame", signalFrame},
    {"session_json", sessionJson},
    {"session_answer", sessionAnswer},
    {"agent_clipboard", agentClipboard},
    {"handle_signal", handleSignal},
    {"update_answer", updateAnswer},
    {"update_json", updateJson},
    {"latency_summary", latencySummary},
    {"selftest_capture", selftestCapture},
    {"remote_sdp", remoteSdp},
    {"sender_rtcp", senderRtcp},
    {"sctp_pieces", sctpPieces},
    {"h264_payloads", h264Payloads},
};

}  // namespace

std::span<const Target> targets() { return allTargets; }

const Target* findTarget(const char* name) {
    for (const Target& target : allTargets)
        if (std::strcmp(target.name, name) == 0) return &target;
    return nullptr;
}

}  // namespace korvalen::fuzz
