#include "services/latency_record.h"

#include "models/json_members.h"
#include "platform/clock.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace korvalen {

using webrtc::RTCStats;
using webrtc::RTCStatsReport;

Json statsValues(const RTCStats& stats) {
    if (!stats.values.is_object()) throw std::invalid_argument("statistics values are not a map");
    return stats.values;
}

namespace latency {

namespace {

// A record never carries a figure that is not finite: the whole line is dropped instead.
double real(double value) {
    if (!std::isfinite(value)) throw std::domain_error("figure is not finite");
    return value;
}

long long rounded(double value) {
    // Half away from zero; outside the 64-bit range there is no whole number to write.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2233720368547758e18)
        throw std::domain_error("figure cannot be rounded");
    return std::llround(value);
}

// Seconds per item over a cumulative count, as milliseconds per item.
double average(const Json& values, const char* total, const char* count) {
    const double items = number(values, count);
    return items > 0 ? number(values, total) / items * 1000 : 0.0;
}

void addInboundVideo(Json& result, const Json& v) {
    result["fps_reported"] = real(number(v, "framesPerSecond"));
    result["framesDecoded"] = real(number(v, "framesDecoded"));
    result["framesDropped"] = real(number(v, "framesDropped"));
    result["freezeCount"] = real(number(v, "freezeCount"));
    result["nackCount"] = real(number(v, "nackCount"));
    result["pliCount"] = real(number(v, "pliCount"));
    result["jitter_ms"] = real(number(v, "jitter") * 1000);
    result["jitter_buffer_ms"] = real(average(v, "jitterBufferDelay", "jitterBufferEmittedCount"));
    result["jitter_buffer_target_ms"] = real(average(v, "jitterBufferTargetDelay", "jitterBufferEmittedCount"));
    result["jitter_buffer_minimum_ms"] = real(average(v, "jitterBufferMinimumDelay", "jitterBufferEmittedCount"));
    result["decode_ms_per_frame"] = real(average(v, "totalDecodeTime", "framesDecoded"));
    result["frame_width"] = real(number(v, "frameWidth"));
    result["frame_height"] = real(number(v, "frameHeight"));
}

void addCandidatePair(Json& result, const Json& v) {
    result["candidate_pair_state"] = JsonMembers::member(v, "state");
    result["rtt_ms"] = rounded(number(v, "currentRoundTripTime") * 1000);
    result["available_outgoing_kbps"] = rounded(number(v, "availableOutgoingBitrate") / 1000);
    result["available_incoming_kbps"] = rounded(number(v, "availableIncomingBitrate") / 1000);
    const Json selected = JsonMembers::member(v, "selected");
    result["selected"] = selected.is_boolean() && selected.get<bool>();
}

Json candidateSummary(const RTCStats& stats, const Json& v) {
    Json summary = Json::object();
    summary["type"] = stats.type.toStdString();
    summary["candidate_type"] = JsonMembers::member(v, "candidateType");
    summary["address"] = JsonMembers::member(v, "address");
    summary["port"] = JsonMembers::member(v, "port");
    summary["network_type"] = JsonMembers::member(v, "networkType");
    return summary;
}

}  // namespace

double number(const Json& values, const char* name) {
    auto it = values.find(name);
    if (it == values.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (ok) return value;
        // The spellings of JavaScript and JSON encoders, which the decimal parser does not take.
        const QString magnitude = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')) ? text.mid(1) : text;
        if (magnitude == QLatin1String("Infinity"))
            return text.startsWith(QLatin1Char('-')) ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
        return 0;
    }
    return 0;
}

Json summarize(const RTCStatsReport& report) {
    Json result = Json::object();
    std::map<QString, Json> candidates;  // candidate summaries by statistics id
    std::map<QString, Json> pairs;       // candidate-pair values by statistics id
    QString selectedPairId;
    long long inboundVideo = 0;

    for (const RTCStats& stats : report) {
        const Json values = statsValues(stats);
        if (stats.type == QLatin1String("inbound-rtp")) {
            if (JsonMembers::text(values, "kind") != QLatin1String("video")) continue;
            addInboundVideo(result, values);
            ++inboundVideo;
        } else if (stats.type == QLatin1String("candidate-pair")) {
            pairs[stats.id] = values;
            const Json selected = JsonMembers::member(values, "selected");
            const bool counts = (selected.is_boolean() && selected.get<bool>()) ||
                                JsonMembers::text(values, "state") == QLatin1String("succeeded");
            if (!counts) continue;
            selectedPairId = stats.id;
            addCandidatePair(result, values);
        } else if (stats.type == QLatin1String("local-candidate") || stats.type == QLatin1String("remote-candidate")) {
            candidates[stats.id] = candidateSummary(stats, values);
        } else if (stats.type == QLatin1String("transport")) {
            const QString id = JsonMembers::text(values, "selectedCandidatePairId");
            if (!id.isEmpty()) selectedPairId = id;
        }
    }

    // The two ends of the selected pair, each only when the report describes it.
    if (auto pair = pairs.find(selectedPairId); !selectedPairId.isEmpty() && pair != pairs.end()) {
        Json ends = Json::object();
        if (auto local = candidates.find(JsonMembers::text(pair->second, "localCandidateId")); local != candidates.end())
            ends["local"] = local->second;
        if (auto remote = candidates.find(JsonMembers::text(pair->second, "remoteCandidateId")); remote != candidates.end())
            ends["remote"] = remote->second;
        if (!ends.empty()) result["selected_candidates"] = ends;
    }
    result["inbound_video_reports"] = inboundVideo;
    return result;
}

Json record(std::chrono::system_clock::time_point at, const QString& sessionId, const RTCStatsReport& report) {
    Json record = Json::object();
    record["ts"] = platform::utcTimestamp(at);
    record["session"] = sessionId.toStdString();
    const Json summary = summarize(report);
    for (const auto& item : summary.items()) record[item.key()] = item.value();
    return record;
}

}  // namespace latency

}  // namespace korvalen
