#pragma once
// The rules of the per-second latency record: a statistics report condensed into one flat JSON
// object. Pure functions; LatencyMetrics samples and writes them.

#include "webrtc/types.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <chrono>

namespace korvalen {

using Json = nlohmann::ordered_json;

// A statistics object's values as a text-keyed map; throws when they are not a map. (Shared with
// the self-test's capture.)
Json statsValues(const webrtc::RTCStats& stats);

namespace latency {

// The number rule: a number as a real, text parsed as a decimal (0 when it does not parse),
// anything else 0.
double number(const Json& values, const char* name);
// The record's members after "session".
Json summarize(const webrtc::RTCStatsReport& report);
// The whole record for a report that arrived at `at`; throws when a figure is not finite.
Json record(std::chrono::system_clock::time_point at, const QString& sessionId, const webrtc::RTCStatsReport& report);

}  // namespace latency

}  // namespace korvalen
