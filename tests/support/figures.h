#pragma once
// Figures the tests print and the benchmarks measure: this process's own from /proc, and the
// members of a statistics report.

#include "webrtc/types.h"

#include <nlohmann/json.hpp>

namespace korvalen::test {

// A "Key:   value kB" line of /proc/self/status ("VmRSS:", "VmHWM:", "Threads:"), or -1.
long statusValue(const char* key);
// The proportional set size in kB (/proc/self/smaps_rollup), or -1.
long pssKb();
long openFiles();
// User and system CPU time so far, seconds.
double cpuSeconds();

// A numeric member of a statistics object, 0 when it is missing or not a number.
double number(const nlohmann::ordered_json& values, const char* name);
// The received video's inbound-rtp object of a report; an empty object when there is none.
nlohmann::ordered_json inboundVideo(const webrtc::RTCStatsReport& report);

}  // namespace korvalen::test
