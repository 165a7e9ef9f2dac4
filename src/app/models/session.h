#pragma once
// The session record made from the answer of POST "/api/sessions". Immutable.

#include "webrtc/configuration.h"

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
    // The entries of "ice_servers" that are well-formed RTCIceServer dictionaries, in their order;
    // the others are dropped (a server fewer is a path fewer, not a session that cannot start).
    std::vector<webrtc::RTCIceServer> iceServers;
    QString baseUrl;
};

}  // namespace korvalen
