#include "models/session.h"

#include "models/json_members.h"

namespace korvalen {

SessionInfo SessionInfo::fromJson(const Json& json, const QString& baseUrl) {
    SessionInfo info;
    if (!json.is_object()) {
        info.httpSignalUrl = QStringLiteral("/api/console/http/events");
        info.baseUrl = baseUrl;
        return info;
    }
    if (const auto servers = json.find("ice_servers"); servers != json.end() && servers->is_array()) {
        for (const Json& entry : *servers) {
            try {
                info.iceServers.push_back(webrtc::RTCIceServer::fromJson(entry));
            } catch (const webrtc::RTCError&) {
            }
        }
    }
    info.sessionId = JsonMembers::text(json, "session_id");
    info.ticket = JsonMembers::text(json, "ticket");
    info.signalUrl = JsonMembers::text(json, "signal_url");
    info.httpSignalUrl = JsonMembers::text(json, "http_signal_url", QStringLiteral("/api/console/http/events"));
    info.expiresAt = JsonMembers::text(json, "expires_at");
    info.baseUrl = baseUrl;
    return info;
}

}  // namespace korvalen
