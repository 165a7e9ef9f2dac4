#pragma once
// The unattended self-test: one session, measured, a result file, then the process exits.

#include <nlohmann/json.hpp>

#include "webrtc/types.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace korvalen {

namespace webrtc { class RTCPeerConnection; }

using Json = nlohmann::ordered_json;

class SelfTest {
public:
    static constexpr const char* defaultTestDeviceCode = "123456789";
    static constexpr const char* resultFileName = "korvalen-selftest.json";

    static bool enabled();            // KORVALEN_SELFTEST is exactly "1"
    static QCoro::Task<void> run();   // ends the process with exit code 0 or 1

    // Replaces the file at path with the result, indented by two, through a fresh file in the
    // same folder: whatever stood at that name (a link included) is replaced, never written
    // through. False when it could not be written.
    static bool writeResult(const QString& path, const Json& result);

private:
    class Run;  // one run's state and its stages, in selftest.cpp

    // The capture (stats_capture.h) of the connection's statistics now.
    static QCoro::Task<Json> _captureStats(webrtc::RTCPeerConnection* peerConnection);
};

}  // namespace korvalen
