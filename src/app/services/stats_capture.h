#pragma once
// The self-test's judgement of the received video: a statistics report condensed into a capture
// of cumulative counters and derived figures, and two captures turned into rates over the window
// between them. Pure functions; stricter than the latency record: a value of the wrong kind fails.

#include "webrtc/types.h"

#include <nlohmann/json.hpp>

namespace korvalen::capture {

using Json = nlohmann::ordered_json;

// A number as a real; missing or null 0; any other kind throws std::invalid_argument.
double number(const Json& values, const char* name);
// The capture of one report; throws where a number is read from a value of another kind.
Json ofReport(const webrtc::RTCStatsReport& report);
// The rates between two captures over windowSeconds (greater than 0).
Json delta(const Json& first, const Json& second, double windowSeconds);

}  // namespace korvalen::capture
