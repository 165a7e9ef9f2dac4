#pragma once
// The clocks the application reads: one monotonic clock for intervals, the wall clock's UTC form
// for records.

#include <chrono>
#include <cstdint>
#include <string>

namespace korvalen::platform {

// Microseconds on the monotonic clock, the one every interval is measured on (the engine's threads
// stamp packets and pictures with it); far from 0, so a time stamp of "never" (0) is always long ago.
// Any thread.
int64_t steadyMicros();

// UTC ISO 8601 with milliseconds, and microseconds only when they are not 0
// ("2025-03-04T05:06:07.089Z", "2025-03-04T05:06:07.089123Z").
std::string utcTimestamp(std::chrono::system_clock::time_point at);

}  // namespace korvalen::platform
