#pragma once
// Endpoint rules and the session request. No state: class-level operations only.

#include "models/session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <stdexcept>

namespace korvalen {

// The server refused the session; message is shown to the user unchanged.
class ApiException : public std::exception {
public:
    explicit ApiException(QString message) : message(std::move(message)) {}
    const char* what() const noexcept override { return "ApiException"; }
    const QString message;
};

class ApiClient {
public:
    static constexpr const char* defaultServerUrl = "http://127.0.0.1";
    static constexpr std::chrono::milliseconds sessionTimeout{15000};

    static QString normalizeBase(const QString& text);
    static QString websocketUrl(const SessionInfo& session);
    // The server field's text, or defaultServerUrl when it is empty after trimming.
    static QString effectiveServerText(const QString& fieldText);

    // POST baseUrl + "/api/sessions". Throws ApiException on a refusal, std::runtime_error
    // (with a readable what()) on every other failure.
    static QCoro::Task<SessionInfo> createSession(QString baseUrl, QString deviceCode, QString password);
    static QCoro::Task<SessionInfo> createSession(QString baseUrl, QString deviceCode, QString password,
                                                  std::chrono::milliseconds timeout);

    // The reading of the answer to the session request: the record for status 200 with a JSON
    // object, otherwise the failure createSession raises.
    static SessionInfo sessionFromAnswer(int status, const QByteArray& body, const QString& baseUrl);
};

}  // namespace korvalen
