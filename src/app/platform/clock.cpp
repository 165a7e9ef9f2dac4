#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace korvalen::platform {

int64_t steadyMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    const long fraction = static_cast<long>(micros - static_cast<long long>(seconds) * 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Room for the widest text the format allows (eleven digits for each int), which a fortified
    // build checks; a real time takes 27 bytes.
    char buffer[96];
    if (fraction % 1000 == 0)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction / 1000);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return buffer;
}

}  // namespace korvalen::platform
