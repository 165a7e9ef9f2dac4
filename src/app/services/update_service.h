#pragma once
// The update check: asks the server once per run whether a newer client exists.

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace korvalen {

using Json = nlohmann::ordered_json;

inline constexpr const char* appVersion = "0.2.8";

class UpdateInfo {
public:
    // Throws only when "size" is a number that cannot be made whole (not finite).
    static UpdateInfo fromJson(const Json& json, const QString& baseUrl);

    QString currentVersion;
    QString latestVersion;
    bool updateAvailable = false;
    bool mandatory = false;
    QString notes;
    QString sha256;
    // None when "size" is missing, not a number or a whole number beyond 64 bits: unknown.
    std::optional<qint64> size;
    QString publishedAt;
    QString downloadUrl;  // made absolute against the server base URL when it starts with "/"
};

class UpdateService {
public:
    static constexpr const char* platformTag = "macos-x64";
    static constexpr std::chrono::milliseconds timeout{8000};
    // An UpdateInfo whose updateAvailable is true, or none; never fails.
    static QCoro::Task<std::optional<UpdateInfo>> check(QString baseUrl);
    static QCoro::Task<std::optional<UpdateInfo>> check(QString baseUrl, std::chrono::milliseconds limit);
    // The reading of the answer: an UpdateInfo for status 200 with a JSON object that offers an
    // update, otherwise none; never fails.
    static std::optional<UpdateInfo> fromAnswer(int status, const QByteArray& body, const QString& baseUrl);
};

}  // namespace korvalen
