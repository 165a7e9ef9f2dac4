#include "services/network_errors.h"

#include "models/connect_screen_texts.h"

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
            return connectScreenTexts().certificateUntrusted;
        case QSslError::CertificateExpired:
            return connectScreenTexts().certificateExpired;
        case QSslError::CertificateNotYetValid:
            return connectScreenTexts().certificateNotYetValid;
        case QSslError::HostNameMismatch:
            return connectScreenTexts().certificateNameMismatch;
        case QSslError::CertificateRevoked:
            return connectScreenTexts().certificateRevoked;
        default:
            return connectScreenTexts().certificateInvalid;
        }
    }
    return connectScreenTexts().handshakeFailed;
}

QString tlsFailure(const QUrl& url, const QList<QSslError>& errors) {
    return connectScreenTexts().tlsFailed.arg(endpointOf(url), tlsReason(errors));
}

QString refused(const QUrl& url) { return connectScreenTexts().refused.arg(endpointOf(url)); }
QString notFound(const QUrl& url) { return connectScreenTexts().notFound.arg(url.host()); }
QString timedOut(const QUrl& url) { return connectScreenTexts().timedOut.arg(endpointOf(url)); }
QString closedEarly(const QUrl& url) { return connectScreenTexts().closedEarly.arg(endpointOf(url)); }
QString unreachable(const QUrl& url) { return connectScreenTexts().unreachable.arg(endpointOf(url)); }
QString other(const QString& toolkitText) { return connectScreenTexts().networkError.arg(toolkitText); }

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
    if (match.hasMatch()) return connectScreenTexts().handshakeStatus.arg(match.captured(1));
    // The toolkit's two texts for an answer with status 400, with and without a version list.
    if (toolkitText.contains(QLatin1String("Unknown error condition")) ||
        toolkitText.contains(QLatin1String("requests a version")))
        return connectScreenTexts().handshakeStatus.arg(400);
    return connectScreenTexts().handshakeNotWebSocket;
}

}  // namespace korvalen::network
