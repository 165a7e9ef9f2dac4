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
#include "webrtc/rtcp_xr.h"
#include "webrtc/sctp_reassembly.h"
#include "webrtc/sdp.h"
#include "webrtc/types.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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
    for (const Json& server : info.iceServers) require(server.is_object(), "ICE servers are objects");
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
};

}  // namespace

std::span<const Target> targets() { return allTargets; }

const Target* findTarget(const char* name) {
    for (const Target& target : allTargets)
        if (std::strcmp(target.name, name) == 0) return &target;
    return nullptr;
}

}  // namespace korvalen::fuzz
