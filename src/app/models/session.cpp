#include "models/session.h"

namespace korvalen {

namespace {
QString textMember(const Json& json, const char* name, const QString& fallback = {}) {
    const auto it = json.find(name);
    if (it == json.end() || it->is_null()) return fallback;
    return SessionInfo::textOf(*it);
}
}  // namespace

QString SessionInfo::textOf(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    if (value.is_number_unsigned()) return QString::number(value.get<std::uint64_t>());
    if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_null()) return {};
    // Reals, objects and arrays: their compact JSON form. Broken UTF-8 (only possible when the
    // caller built the value itself) is replaced rather than thrown on.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

SessionInfo SessionInfo::fromJson(const Json& json, const QString& baseUrl) {
    SessionInfo info;
    if (!json.is_object()) {
        info.httpSignalUrl = QStringLiteral("/api/console/http/events");
        info.baseUrl = baseUrl;
        return info;
    }
    if (const auto servers = json.find("ice_servers"); servers != json.end() && servers->is_array()) {
        for (const Json& entry : *servers)
            if (entry.is_object()) info.iceServers.push_back(entry);
    }
    info.sessionId = textMember(json, "session_id");
    info.ticket = textMember(json, "ticket");
    info.signalUrl = textMember(json, "signal_url");
    info.httpSignalUrl = textMember(json, "http_signal_url", QStringLiteral("/api/console/http/events"));
    info.expiresAt = textMember(json, "expires_at");
    info.baseUrl = baseUrl;
    return info;
}

}  // namespace korvalen
