#pragma once
// The unattended self-test: one session, measured, a result file, then the process exits.

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>

namespace korvalen {

namespace webrtc { class RTCPeerConnection; }

using Json = nlohmann::ordered_json;

class SelfTest {
public:
    static bool enabled();            // KORVALEN_SELFTEST is exactly "1"
    static QCoro::Task<void> run();   // ends the process with exit code 0 or 1

    static QCoro::Task<Json> _captureStats(webrtc::RTCPeerConnection* peerConnection);
    static Json _statsDelta(const Json& first, const Json& second, double windowSeconds);
    static double _number(const Json& values, const char* name);  // throws on a non-number
};

}  // namespace korvalen
