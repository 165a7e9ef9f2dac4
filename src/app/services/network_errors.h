#pragma once
// The user's words for a failed connection: the HTTP client's and the WebSocket client's errors
// as one line of Simplified Chinese that names the server (or the status it answered). The common
// failures are told in full; the rare rest keep the toolkit's text after a Chinese lead.

#include <QAbstractSocket>
#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>
#include <QUrl>

namespace korvalen::network {

// The server as the user typed it: host and, when given, port ("127.0.0.1:8000", "[::1]:1").
QString endpointOf(const QUrl& url);

// A failed TCP or TLS connection; `tlsErrors` are the certificate checks that failed, if any.
QString socketFailure(QAbstractSocket::SocketError error, const QUrl& url, const QString& toolkitText,
                      const QList<QSslError>& tlsErrors = {});

// A failed HTTP exchange (an error below the HTTP status range, Qt's numbering).
QString replyFailure(QNetworkReply::NetworkError error, const QUrl& url, const QString& toolkitText,
                     const QList<QSslError>& tlsErrors = {});

// A WebSocket opening handshake that the server did not accept: its HTTP status when it gave one,
// otherwise a plain "the answer was not a WebSocket handshake". The toolkit's handshake texts
// (with the handshake keys in them) are never shown.
QString handshakeFailure(const QString& toolkitText);

}  // namespace korvalen::network
