#include "services/network_errors.h"

#include <QRegularExpression>

namespace korvalen::network {

namespace {

// The first failed certificate check in words; the rest follow from it in practice.
QString tlsReason(const QList<QSslError>& errors) {
    for (const QSslError& error : errors) {
        switch (error.error()) {
        case QSslError::NoError:
            continue;
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::InvalidCaCertificate:
            return QStringLiteral("证书不受信任");
        case QSslError::CertificateExpired:
            return QStringLiteral("证书已过期");
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("证书尚未生效");
        case QSslError::HostNameMismatch:
            return QStringLiteral("证书与服务器名称不符");
        case QSslError::CertificateRevoked:
            return QStringLiteral("证书已被吊销");
        default:
            return QStringLiteral("证书无效");
        }
    }
    return QStringLiteral("握手失败");
}

QString tlsFailure(const QUrl& url, const QList<QSslError>& errors) {
    return QStringLiteral("安全连接失败（%1，%2）").arg(endpointOf(url), tlsReason(errors));
}

QString refused(const QUrl& url) { return QStringLiteral("服务器拒绝连接（%1）").arg(endpointOf(url)); }
QString notFound(const QUrl& url) { return QStringLiteral("找不到服务器（%1）").arg(url.host()); }
QString timedOut(const QUrl& url) { return QStringLiteral("连接服务器超时（%1）").arg(endpointOf(url)); }
QString closedEarly(const QUrl& url) { return QStringLiteral("服务器关闭了连接（%1）").arg(endpointOf(url)); }
QString unreachable(const QUrl& url) { return QStringLiteral("网络不可达（%1）").arg(endpointOf(url)); }
QString other(const QString& toolkitText) { return QStringLiteral("网络错误（%1）").arg(toolkitText); }

}  // namespace

QString endpointOf(const QUrl& url) {
    const QString host = url.host(QUrl::FullyEncoded);
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return url.port() < 0 ? shown : shown + QLatin1Char(':') + QString::number(url.port());
}

QString socketFailure(QAbstractSocket::SocketError error, const QUrl& url, const QString& toolkitText,
                      const QList<QSslError>& tlsErrors) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return refused(url);
    case QAbstractSocket::HostNotFoundError:
        return notFound(url);
    case QAbstractSocket::SocketTimeoutError:
        return timedOut(url);
    case QAbstractSocket::RemoteHostClosedError:
        return closedEarly(url);
    case QAbstractSocket::NetworkError:
        return unreachable(url);
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return tlsFailure(url, tlsErrors);
    default:
        return other(toolkitText);
    }
}

QString replyFailure(QNetworkReply::NetworkError error, const QUrl& url, const QString& toolkitText,
                     const QList<QSslError>& tlsErrors) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return refused(url);
    case QNetworkReply::HostNotFoundError:
        return notFound(url);
    case QNetworkReply::TimeoutError:
        return timedOut(url);
    case QNetworkReply::RemoteHostClosedError:
        return closedEarly(url);
    case QNetworkReply::SslHandshakeFailedError:
        return tlsFailure(url, tlsErrors);
    default:
        return other(toolkitText);
    }
}

QString handshakeFailure(const QString& toolkitText) {
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})\\b"));
    const auto match = status.match(toolkitText);
    if (match.hasMatch()) return QStringLiteral("服务器应答 HTTP %1，不接受信令连接").arg(match.captured(1));
    // The toolkit's two texts for an answer with status 400, with and without a version list.
    if (toolkitText.contains(QLatin1String("Unknown error condition")) ||
        toolkitText.contains(QLatin1String("requests a version")))
        return QStringLiteral("服务器应答 HTTP 400，不接受信令连接");
    return QStringLiteral("服务器的应答不是 WebSocket 握手");
}

}  // namespace korvalen::network
