#include "services/http_exchange.h"

#include "platform/pending.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace korvalen {

namespace {

struct Outcome {
    bool timedOut = false;
    bool tooLarge = false;
    QString networkError;  // empty when an HTTP answer arrived in full
    HttpAnswer answer;
};

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// Errors below 200 are transport failures (no connection, broken transfer, proxy); the others
// come with an HTTP status and a body, which the caller reads like any answer.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

}  // namespace

bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

QUrl HttpExchange::parseUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) throw failure(QStringLiteral("地址无效（%1）").arg(url.errorString()));
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw failure(QStringLiteral("地址无效（不支持的协议 \"%1\"）").arg(scheme));
    if (url.host().isEmpty()) throw failure(QStringLiteral("地址无效（缺少主机名）"));
    return url;
}

QCoro::Task<HttpAnswer> HttpExchange::send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                           std::chrono::milliseconds limit) {
    // The manager owns the reply and the timer; it lives until the reply has finished, even
    // when the waiter below has long given up.
    auto* manager = new QNetworkAccessManager();
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // A redirect would carry the password elsewhere; a 3xx is an answer like any other.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(stalledTransferLimit.count()));

    QNetworkReply* reply = method == "GET" ? manager->get(request)
                           : method == "POST" ? manager->post(request, body)
                                              : manager->sendCustomRequest(request, method, body);

    platform::Pending<Outcome> pending;
    auto tooLarge = std::make_shared<bool>(false);

    QObject::connect(reply, &QNetworkReply::downloadProgress, manager,
                     [reply, tooLarge](qint64 received, qint64 total) {
                         if (*tooLarge || (received <= maxBodyBytes && total <= maxBodyBytes)) return;
                         *tooLarge = true;
                         reply->abort();
                     });
    QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, pending, tooLarge]() mutable {
        Outcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*tooLarge) {
            outcome.tooLarge = true;
        } else if (isTransportError(reply->error()) || !status.isValid()) {
            outcome.networkError = reply->errorString();
        } else {
            outcome.answer.status = status.toInt();
            outcome.answer.body = reply->readAll();
        }
        pending.resolve(std::move(outcome));  // does nothing when the waiter has timed out
        manager->deleteLater();
    });
    // Precise: a coarse timer may fire up to 5 % early, and the limit is a promise to wait that long.
    QTimer::singleShot(limit, Qt::PreciseTimer, manager, [pending]() mutable {
        Outcome outcome;
        outcome.timedOut = true;
        pending.resolve(std::move(outcome));
    });

    Outcome outcome = co_await pending;
    if (outcome.timedOut) {
        throw failure(QStringLiteral("服务器在 %1 秒内没有完整应答")
                          .arg(std::chrono::duration<double>(limit).count(), 0, 'g', 3));
    }
    if (outcome.tooLarge)
        throw failure(QStringLiteral("服务器应答过大（超过 %1 KiB）").arg(maxBodyBytes / 1024));
    if (!outcome.networkError.isEmpty()) throw failure(QStringLiteral("网络错误（%1）").arg(outcome.networkError));
    co_return std::move(outcome.answer);
}

}  // namespace korvalen
