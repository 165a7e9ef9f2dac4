#include "webrtc/configuration.h"

#include <QUrl>

namespace korvalen::webrtc {

namespace {

[[noreturn]] void malformed(const std::string& what) { throw RTCError("RTCConfiguration: " + what); }

QString text(const Json& value, const char* member) {
    if (!value.is_string()) malformed(std::string(member) + " must be a string");
    return QString::fromStdString(value.get<std::string>());
}

// A member that is missing or null.
bool absent(const Json& object, const char* member) {
    const auto it = object.find(member);
    return it == object.end() || it->is_null();
}

RTCIceServerUrl parseUrl(const QString& url) {
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0) malformed("malformed ICE server URL");
    const QString scheme = url.left(colon).toLower();
    RTCIceServerUrl result;
    if (scheme == QLatin1String("stun")) result.scheme = RTCIceServerUrl::Scheme::Stun;
    else if (scheme == QLatin1String("stuns")) result.scheme = RTCIceServerUrl::Scheme::Stuns;
    else if (scheme == QLatin1String("turn")) result.scheme = RTCIceServerUrl::Scheme::Turn;
    else if (scheme == QLatin1String("turns")) result.scheme = RTCIceServerUrl::Scheme::Turns;
    else malformed("unsupported ICE server scheme " + scheme.toStdString());
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
    if (rest.isEmpty()) malformed("ICE server URL without a host");
    result.address = rest;
    return result;
}

}  // namespace

RTCIceServer RTCIceServer::fromJson(const Json& server) {
    if (!server.is_object()) malformed("an ICE server must be an object");
    RTCIceServer result;
    const Json urls = server.contains("urls") ? server["urls"] : server.value("url", Json());
    if (urls.is_string()) result.urls.push_back(parseUrl(text(urls, "urls")));
    else if (urls.is_array())
        for (const Json& url : urls) result.urls.push_back(parseUrl(text(url, "urls")));
    else malformed("an ICE server needs urls");
    if (!absent(server, "username")) result.username = text(server["username"], "username");
    if (!absent(server, "credential")) result.credential = text(server["credential"], "credential");
    for (const RTCIceServerUrl& url : result.urls)
        if (url.isTurn() && result.username.isEmpty()) malformed("a TURN server needs a username and credential");
    return result;
}

RTCConfiguration RTCConfiguration::fromJson(const Json& configuration) {
    RTCConfiguration result;
    if (configuration.is_null()) return result;
    if (!configuration.is_object()) throw RTCError("RTCConfiguration must be an object");
    if (!absent(configuration, "iceServers")) {
        const Json& servers = configuration["iceServers"];
        if (!servers.is_array()) malformed("iceServers must be a list");
        for (const Json& server : servers) result.iceServers.push_back(RTCIceServer::fromJson(server));
    }
    if (!absent(configuration, "bundlePolicy")) {
        const QString policy = text(configuration["bundlePolicy"], "bundlePolicy");
        if (policy == QLatin1String("max-bundle")) result.bundlePolicy = RTCBundlePolicy::MaxBundle;
        else if (policy == QLatin1String("max-compat")) result.bundlePolicy = RTCBundlePolicy::MaxCompat;
        else if (policy == QLatin1String("balanced")) result.bundlePolicy = RTCBundlePolicy::Balanced;
        else malformed("unknown bundlePolicy");
    }
    if (!absent(configuration, "iceTransportPolicy")) {
        const QString policy = text(configuration["iceTransportPolicy"], "iceTransportPolicy");
        if (policy == QLatin1String("all")) result.iceTransportPolicy = RTCIceTransportPolicy::All;
        else if (policy == QLatin1String("relay")) result.iceTransportPolicy = RTCIceTransportPolicy::Relay;
        else malformed("unknown iceTransportPolicy");
    }
    if (!absent(configuration, "iceCandidatePoolSize")) {
        const Json& size = configuration["iceCandidatePoolSize"];
        if (!size.is_number_integer() || size.get<int64_t>() < 0 || size.get<int64_t>() > 255)
            malformed("iceCandidatePoolSize must be a whole number 0..255");
        result.iceCandidatePoolSize = int(size.get<int64_t>());
    }
    return result;
}

QString RTCConfiguration::stunServer() const {
    for (const RTCIceServer& server : iceServers)
        for (const RTCIceServerUrl& url : server.urls)
            if (!url.isTurn()) return QStringLiteral("stun://") + url.address;
    return {};
}

std::vector<QString> RTCConfiguration::turnServers() const {
    const auto encode = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    std::vector<QString> result;
    for (const RTCIceServer& server : iceServers)
        for (const RTCIceServerUrl& url : server.urls)
            if (url.isTurn())
                result.push_back(QLatin1String(url.scheme == RTCIceServerUrl::Scheme::Turns ? "turns://" : "turn://") +
                                 encode(server.username) + QLatin1Char(':') + encode(server.credential) +
                                 QLatin1Char('@') + url.address);
    return result;
}

}  // namespace korvalen::webrtc
