#include "services/http_exchange.h"

#include "platform/pending.h"
#include "services/network_errors.h"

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

std::runtime_error answerTooLarge(const HttpAnswer& answer) {
    const qint64 kib = HttpExchange::maxBodyBytes / 1024;
    return failure(answer.packed ? QStringLiteral("服务器应答过大（解压后超过 %1 KiB）或无法解压").arg(kib)
                                 : QStringLiteral("服务器应答过大（超过 %1 KiB）").arg(kib));
}

QCoro::Task<HttpAnswer> HttpExchange::send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                           std::chrono::milliseconds limit) {
    // The manager owns the reply and the timers; it lives until the reply has finished, even
    // when the waiter below has long given up.
    auto* manager = new QNetworkAccessManager();
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // A redirect would carry the password elsewhere; a 3xx is an answer like any other.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The toolkit's own check against packed bodies that unpack to far more than was sent
    // (a few hundred KiB of gzip can hold 200 MB): from our cap on.
    request.setDecompressedSafetyCheckThreshold(maxBodyBytes);

    QNetworkReply* reply = method == "GET" ? manager->get(request)
                           : method == "POST" ? manager->post(request, body)
                                              : manager->sendCustomRequest(request, method, body);

    platform::Pending<Outcome> pending;
    struct Progress {
        QByteArray body;
        bool tooLarge = false;
        QList<QSslError> tlsErrors;
    };
    auto progress = std::make_shared<Progress>();
    // Aborted from the event loop: the toolkit is still inside its own delivery here.
    const auto refuse = [reply, progress]() {
        progress->tooLarge = true;
        progress->body = QByteArray();
        QMetaObject::invokeMethod(reply, [reply]() { if (reply->isRunning()) reply->abort(); }, Qt::QueuedConnection);
    };
    // The body is counted as it is read, unpacked; an announced length over the cap ends it early.
    QObject::connect(reply, &QNetworkReply::readyRead, manager, [reply, progress, refuse]() {
        if (progress->tooLarge) return;
        progress->body += reply->readAll();
        if (progress->body.size() > maxBodyBytes) refuse();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, manager, [progress, refuse](qint64, qint64 total) {
        if (!progress->tooLarge && total > maxBodyBytes) refuse();
    });
    QObject::connect(reply, &QNetworkReply::sslErrors, manager,
                     [progress](const QList<QSslError>& errors) { progress->tlsErrors = errors; });
    QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, pending, progress, url]() mutable {
        Outcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The toolkit's check against packed bodies ends the reply with a content error whose text
        // (empty in Qt 6.4) does not tell it from a packed body that is broken; either way the
        // body cannot be had within the cap.
        const bool unpackFailed = reply->error() == QNetworkReply::UnknownContentError &&
                                  !reply->rawHeader("Content-Encoding").isEmpty();
        if ((progress->tooLarge || unpackFailed) && status.isValid()) {
            outcome.answer.status = status.toInt();
            outcome.answer.tooLarge = true;
            outcome.answer.packed = unpackFailed;
        } else if (isTransportError(reply->error()) || !status.isValid()) {
            outcome.networkError = network::replyFailure(reply->error(), url, reply->errorString(), progress->tlsErrors);
        } else {
            outcome.answer.status = status.toInt();
            outcome.answer.body = std::move(progress->body) + reply->readAll();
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
    QTimer::singleShot(limit * lifetimeInLimits, manager, [reply]() { reply->abort(); });

    Outcome outcome = co_await pending;
    if (outcome.timedOut) {
        throw failure(QStringLiteral("服务器在 %1 秒内没有完整应答")
                          .arg(std::chrono::duration<double>(limit).count(), 0, 'g', 3));
    }
    if (!outcome.networkError.isEmpty()) throw failure(outcome.networkError);
    co_return std::move(outcome.answer);
}

}  // namespace korvalen
