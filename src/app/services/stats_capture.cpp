#include "services/stats_capture.h"

#include "models/json_members.h"
#include "services/latency_record.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen::capture {

using webrtc::RTCStats;
using webrtc::RTCStatsReport;

namespace {

// "kind", or "mediaType" when "kind" is missing or null.
bool isInboundVideo(const RTCStats& stats, const Json& values) {
    if (stats.type != QLatin1String("inbound-rtp")) return false;
    return JsonMembers::text(values, JsonMembers::present(values, "kind") ? "kind" : "mediaType") == QLatin1String("video");
}

// Total over count as milliseconds per item; the integer 0 when nothing was counted.
Json perItem(double total, double count) {
    return count > 0 ? Json(total / count * 1000) : Json(0);
}

void addInboundVideo(Json& capture, const Json& v, const std::map<QString, std::string>& codecs) {
    if (auto codec = codecs.find(JsonMembers::text(v, "codecId")); JsonMembers::present(v, "codecId") && codec != codecs.end())
        capture["codec"] = codec->second;
    for (const char* name : {"decoderImplementation", "powerEfficientDecoder", "framesDropped", "freezeCount",
                             "jitterBufferTargetDelay"})
        if (JsonMembers::present(v, name)) capture[name] = v.at(name);
    const double framesDecoded = number(v, "framesDecoded");
    const double jitterBufferDelay = number(v, "jitterBufferDelay");
    const double emitted = number(v, "jitterBufferEmittedCount");
    const double decodeTime = number(v, "totalDecodeTime");
    capture["fps"] = number(v, "framesPerSecond");
    capture["framesDecoded"] = framesDecoded;
    capture["framesReceived"] = number(v, "framesReceived");
    capture["packetsLost"] = number(v, "packetsLost");
    capture["packetsReceived"] = number(v, "packetsReceived");
    capture["bytesReceived"] = number(v, "bytesReceived");
    capture["nackCount"] = number(v, "nackCount");
    capture["pliCount"] = number(v, "pliCount");
    capture["jitter_ms"] = number(v, "jitter") * 1000;
    capture["jitter_buffer_ms"] = perItem(jitterBufferDelay, emitted);
    capture["decode_ms_per_frame"] = perItem(decodeTime, framesDecoded);
    capture["jitterBufferDelay_s"] = jitterBufferDelay;
    capture["jitterBufferEmittedCount"] = emitted;
    capture["totalDecodeTime_s"] = decodeTime;
}

// second − first when both captures hold a number: an integer for two integers, else a real.
void addDifference(Json& delta, const Json& first, const Json& second, const char* name) {
    const Json a = JsonMembers::member(first, name), b = JsonMembers::member(second, name);
    if (!a.is_number() || !b.is_number()) return;
    if (a.is_number_integer() && b.is_number_integer())
        delta[name] = b.get<long long>() - a.get<long long>();
    else
        delta[name] = b.get<double>() - a.get<double>();
}

}  // namespace

double number(const Json& values, const char* name) {
    const Json* value = JsonMembers::present(values, name);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    throw std::invalid_argument(std::string("statistics value ") + name + " is not a number");
}

Json ofReport(const RTCStatsReport& report) {
    QString selectedPairId;
    std::map<QString, Json> candidates;       // local and remote candidates' values by id
    std::map<QString, std::string> codecs;    // MIME types by codec id
    std::vector<Json> values;
    values.reserve(report.size());
    for (const RTCStats& stats : report) {
        values.push_back(statsValues(stats));
        const Json& v = values.back();
        if (stats.type == QLatin1String("transport") && JsonMembers::present(v, "selectedCandidatePairId"))
            selectedPairId = JsonMembers::text(v, "selectedCandidatePairId");
        else if (stats.type == QLatin1String("local-candidate") || stats.type == QLatin1String("remote-candidate"))
            candidates[stats.id] = v;
        else if (stats.type == QLatin1String("codec") && JsonMembers::member(v, "mimeType").is_string())
            codecs[stats.id] = v.at("mimeType").get<std::string>();
    }

    Json capture = Json::object();
    const Json* chosen = nullptr;
    for (std::size_t i = 0; i < report.size(); ++i) {
        const RTCStats& stats = report[i];
        const Json& v = values[i];
        if (isInboundVideo(stats, v)) {
            addInboundVideo(capture, v, codecs);
        } else if (stats.type == QLatin1String("candidate-pair")) {
            // The transport's pair wins wherever it stands; failing that, the first usable one.
            if ((!selectedPairId.isEmpty() && stats.id == selectedPairId) ||
                (!chosen && (JsonMembers::isTrue(v, "nominated") || JsonMembers::isTrue(v, "selected") ||
                             JsonMembers::text(v, "state") == QLatin1String("succeeded"))))
                chosen = &v;
        }
    }
    if (chosen) {
        capture["rtt_ms"] = number(*chosen, "currentRoundTripTime") * 1000;
        capture["available_incoming_mbps"] = number(*chosen, "availableIncomingBitrate") / 1000000;
        capture["available_outgoing_mbps"] = number(*chosen, "availableOutgoingBitrate") / 1000000;
        if (auto local = candidates.find(JsonMembers::text(*chosen, "localCandidateId")); local != candidates.end())
            capture["local_candidate_type"] = JsonMembers::member(local->second, "candidateType");
        if (auto remote = candidates.find(JsonMembers::text(*chosen, "remoteCandidateId")); remote != candidates.end())
            capture["remote_candidate_type"] = JsonMembers::member(remote->second, "candidateType");
    }
    return capture;
}

Json delta(const Json& first, const Json& second, double windowSeconds) {
    Json delta = Json::object();
    const double decoded = number(second, "framesDecoded") - number(first, "framesDecoded");
    delta["window_seconds"] = windowSeconds;
    delta["fps_measured"] = decoded / windowSeconds;
    delta["received_mbps"] = (number(second, "bytesReceived") - number(first, "bytesReceived")) * 8 / windowSeconds / 1000000;
    addDifference(delta, first, second, "framesDropped");
    addDifference(delta, first, second, "freezeCount");
    addDifference(delta, first, second, "packetsLost");
    if (number(first, "framesDecoded") < number(second, "framesDecoded"))
        delta["decode_ms_per_frame_measured"] =
            (number(second, "totalDecodeTime_s") - number(first, "totalDecodeTime_s")) / decoded * 1000;
    const double emitted = number(second, "jitterBufferEmittedCount") - number(first, "jitterBufferEmittedCount");
    if (number(first, "jitterBufferEmittedCount") < number(second, "jitterBufferEmittedCount")) {
        delta["jitter_buffer_ms_measured"] =
            (number(second, "jitterBufferDelay_s") - number(first, "jitterBufferDelay_s")) / emitted * 1000;
        if (JsonMembers::member(first, "jitterBufferTargetDelay").is_number() && JsonMembers::member(second, "jitterBufferTargetDelay").is_number())
            delta["jitter_buffer_target_ms_measured"] =
                (number(second, "jitterBufferTargetDelay") - number(first, "jitterBufferTargetDelay")) / emitted * 1000;
    }
    return delta;
}

}  // namespace korvalen::capture
