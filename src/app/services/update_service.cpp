#include "services/update_service.h"

#include "models/json_input.h"
#include "models/json_members.h"
#include "models/session.h"
#include "services/http_exchange.h"

#include <QUrl>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvalen {

namespace {

std::optional<qint64> sizeMember(const Json& json) {
    auto it = json.find("size");
    if (it == json.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_unsigned()) {
        if (it->get<quint64>() > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(it->get<quint64>());
    }
    if (it->is_number_integer()) return it->get<qint64>();
    const double value = it->get<double>();
    if (!std::isfinite(value)) throw std::domain_error("size is not a finite number");
    const double whole = std::trunc(value);
    // A whole number all the same, only not one that 64 bits hold: its size is unknown, and
    // nothing else of the answer is spoilt by it.
    if (whole >= 9.2233720368547758e18 || whole < -9.2233720368547758e18) return std::nullopt;
    return static_cast<qint64>(whole);
}

}  // namespace

UpdateInfo UpdateInfo::fromJson(const Json& json, const QString& baseUrl) {
    UpdateInfo info;
    info.currentVersion = JsonMembers::text(json, "current_version");
    info.latestVersion = JsonMembers::text(json, "latest_version");
    info.updateAvailable = JsonMembers::isTrue(json, "update_available");
    info.mandatory = JsonMembers::isTrue(json, "mandatory");
    info.notes = JsonMembers::text(json, "notes");
    info.sha256 = JsonMembers::text(json, "sha256");
    info.size = sizeMember(json);
    info.publishedAt = JsonMembers::text(json, "published_at");
    QString url = JsonMembers::text(json, "download_url");
    if (url.startsWith(QLatin1Char('/'))) url = (baseUrl.endsWith(QLatin1Char('/')) ? url.mid(1) : url).prepend(baseUrl);
    info.downloadUrl = url;
    return info;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check(QString baseUrl) {
    return check(std::move(baseUrl), timeout);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check(QString baseUrl, std::chrono::milliseconds limit) {
    try {
        const QUrl url = HttpExchange::parseUrl(baseUrl + QStringLiteral("/api/update/check?platform=") +
                                                QLatin1String(platformTag) + QStringLiteral("&version=") +
                                                QLatin1String(appVersion));
        // Past the limit the answer is left to arrive and is thrown away; bodies over the
        // exchange's cap are refused.
        const HttpAnswer answer = co_await HttpExchange::send("GET", url, {}, {}, limit);
        if (answer.tooLarge) co_return std::nullopt;
        co_return fromAnswer(answer.status, answer.body, baseUrl);
    } catch (...) {
        // Nothing to show, whatever went wrong.
        co_return std::nullopt;
    }
}

std::optional<UpdateInfo> UpdateService::fromAnswer(int status, const QByteArray& body, const QString& baseUrl) {
    try {
        if (status != 200 || !isValidUtf8(body)) return std::nullopt;
        const auto json = JsonInput::parse(std::string_view(body.constData(), size_t(body.size())));
        if (!json || !json->is_object()) return std::nullopt;
        UpdateInfo info = UpdateInfo::fromJson(*json, baseUrl);
        if (!info.updateAvailable) return std::nullopt;
        return info;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace korvalen
