#pragma once
// The session record made from the answer of POST "/api/sessions". Immutable.

#include <nlohmann/json.hpp>

#include <QString>

#include <vector>

namespace korvalen {

using Json = nlohmann::ordered_json;

class SessionInfo {
public:
    // Never fails: missing or null members take their defaults.
    static SessionInfo fromJson(const Json& json, const QString& baseUrl);

    QString sessionId;
    QString ticket;
    QString signalUrl;
    QString httpSignalUrl;
    QString expiresAt;
    std::vector<Json> iceServers;  // each an RTCIceServer dictionary, unchanged
    QString baseUrl;
};

}  // namespace korvalen
