#include "services/api_client.h"

#include "models/connect_screen_texts.h"
#include "models/json_input.h"
#include "models/json_members.h"
#include "models/text_rules.h"
#include "services/http_exchange.h"

#include <stdexcept>

namespace korvalen {

namespace {
std::string_view bytes(const QByteArray& body) { return {body.constData(), size_t(body.size())}; }
}  // namespace

QString ApiClient::normalizeBase(const QString& text) {
    QString base = text::trimWhiteSpace(text);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (base.startsWith(QLatin1String("http://")) || base.startsWith(QLatin1String("https://"))) return base;
    return QStringLiteral("http://") + base;
}

QString ApiClient::websocketUrl(const SessionInfo& session) {
    QString base = session.baseUrl;
    if (base.startsWith(QLatin1String("https://")))
        base = QStringLiteral("wss://") + base.mid(8);
    else if (base.startsWith(QLatin1String("http://")))
        base = QStringLiteral("ws://") + base.mid(7);
    const QString path = session.signalUrl.startsWith(QLatin1Char('/')) ? session.signalUrl
                                                                       : QLatin1Char('/') + session.signalUrl;
    return base + path;
}

QString ApiClient::effectiveServerText(const QString& fieldText) {
    return text::trimWhiteSpace(fieldText).isEmpty() ? QString::fromLatin1(defaultServerUrl) : fieldText;
}

QCoro::Task<SessionInfo> ApiClient::createSession(QString baseUrl, QString deviceCode, QString password) {
    co_return co_await createSession(std::move(baseUrl), std::move(deviceCode), std::move(password), sessionTimeout);
}

QCoro::Task<SessionInfo> ApiClient::createSession(QString baseUrl, QString deviceCode, QString password,
                                                  std::chrono::milliseconds timeout) {
    const QUrl url = HttpExchange::parseUrl(baseUrl + QStringLiteral("/api/sessions"));
    Json request = Json::object();
    request["device_code"] = deviceCode.toStdString();
    request["password"] = password.toStdString();
    const std::string body = request.dump();

    // Plain locals: g++ 12 cannot keep literal temporaries alive across a co_await.
    const QByteArray method("POST");
    const HttpExchange::Headers headers{{QByteArray("Content-Type"), QByteArray("application/json")}};
    const HttpAnswer answer = co_await HttpExchange::send(method, url, headers, QByteArray::fromStdString(body), timeout);
    // A refusal stays a refusal whatever its body; only a session too large to read is an error.
    if (answer.tooLarge && answer.status == 200) throw answerTooLarge(answer);
    co_return sessionFromAnswer(answer.status, answer.body, baseUrl);
}

SessionInfo ApiClient::sessionFromAnswer(int status, const QByteArray& body, const QString& baseUrl) {
    if (status != 200) {
        QString message = QStringLiteral("HTTP %1").arg(status);
        if (isValidUtf8(body)) {
            const auto refusal = JsonInput::parse(bytes(body));
            if (refusal && refusal->is_object()) {
                const auto detail = refusal->find("detail");
                if (detail != refusal->end() && !detail->is_null()) message = JsonMembers::textOf(*detail);
            }
        }
        throw ApiException(message);
    }
    const ConnectScreenTexts& texts = connectScreenTexts();
    if (!isValidUtf8(body)) throw std::runtime_error(texts.answerNotUtf8.toStdString());
    std::string error;
    const auto json = JsonInput::parse(bytes(body), &error);
    if (!json) throw std::runtime_error(texts.answerNotJson.arg(QString::fromStdString(error)).toStdString());
    if (!json->is_object()) throw std::runtime_error(texts.answerNotObject.toStdString());
    return SessionInfo::fromJson(*json, baseUrl);
}

}  // namespace korvalen
