// What the user reads when a connection fails: each common failure made for real against a
// loopback server (or told by the text rules where loopback cannot make it), through both the
// HTTP client (the session request) and the WebSocket client (the signalling link).
#include "services/api_client.h"
#include "services/network_errors.h"
#include "services/signaling_client.h"
#include "support/async.h"
#include "support/loopback_namespace.h"
#include "support/raw_http_server.h"
#include "support/raw_websocket_server.h"
#include "support/untrusted_tls.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <functional>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::RawHttpServer;
using korvalen::test::RawWebSocketServer;

namespace {

// A name lookup must not leave the machine: only inside a loopback-only namespace is one tried.
const bool isolated = test::LoopbackNamespace::enter();

// Asks the server at base for a session and returns the text of the exception that ends the
// attempt. A success returns "(no failure)", which matches no expected text, so the table row
// fails instead of passing quietly.
QString sessionFailure(const QString& base) {
    try {
        test::await(ApiClient::createSession(base, "123456789", "654321"));
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no failure)");
}

// The same for the signalling link: connects to url and returns the exception's text, or "(no
// failure)" when the connection comes up.
QString linkFailure(const QString& url) {
    SignalingClient client(url);
    QString text = QStringLiteral("(no failure)");
    try {
        test::await(client.connect());
    } catch (const std::exception& error) {
        text = QString::fromUtf8(error.what());
    }
    // Reached after a failed connect as well as a good one, so the close is awaited before client
    // goes out of scope.
    test::await(client.close());
    return text;
}

// A loopback port on which nobody listens: port 0 lets the system pick a free one, and the probe
// stops listening when it is destroyed on return. A connection to that number is then refused.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

// Builds the misbehaving servers first, then a table that pairs each way to fail with the exact
// text expected. The servers are locals that the rows capture by reference, so they must live
// until the loop at the end is done.
TEST(NetworkErrors, CommonFailuresReadInChineseWithTheServerOrTheStatus) {
    const quint16 closed = closedPort();
    const QString refused = QStringLiteral("服务器拒绝连接（127.0.0.1:%1）").arg(closed);

    // Takes the request, then hangs up without a word.
    QTcpServer hangUp;
    ASSERT_TRUE(hangUp.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&hangUp, &QTcpServer::newConnection, [&] {
        // One signal can stand for several waiting connections, so the queue is emptied until it
        // gives null. Aborting only once data has arrived lets the connection succeed first;
        // otherwise this would not be a hang-up after the request.
        while (QTcpSocket* socket = hangUp.nextPendingConnection())
            QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->abort(); });
    });
    // The system picks the port, so the expected text can be put together only after listen() has
    // succeeded.
    const QString hungUp = QStringLiteral("服务器关闭了连接（127.0.0.1:%1）").arg(hangUp.serverPort());

    // A complete HTTP answer that refuses the upgrade: the status, 404, has to show up in the
    // text.
    RawWebSocketServer notFound;
    notFound.onUpgrade = [](QTcpSocket* peer, const QByteArray&) {
        peer->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
    RawWebSocketServer wrongKey;
    // The status and upgrade headers are right, but the accept value is fixed. A WebSocket client
    // expects one derived from the key it sent, so the handshake fails although the status is 101.
    wrongKey.onUpgrade = [](QTcpSocket* peer, const QByteArray&) {
        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    };

    QSslServer tls;
    // Without TLS support the server never listens and its port stays 0. The expected text below
    // is still built, but the two rows that use it are switched off by haveTls.
    const bool haveTls = QSslSocket::supportsSsl();
    if (haveTls) {
        tls.setSslConfiguration(test::untrustedTls());
        ASSERT_TRUE(tls.listen(QHostAddress::LocalHost, 0));
    }
    const QString untrusted = QStringLiteral("安全连接失败（127.0.0.1:%1，证书不受信任）").arg(tls.serverPort());

    // Never connected to: it is only handed to the text rules, which take the host and port from
    // it.
    const QUrl timedOutAt(QStringLiteral("ws://10.1.2.3:8000/ws"));
    // One failure and its text. The failure is a function rather than a ready string, so that a
    // row switched off by runs makes no connection and no name lookup.
    struct Row {
        const char* what;
        std::function<QString()> failure;
        QString expected;
        bool runs = true;
    };
    const Row rows[] = {
        {"session request, refused", [&] { return sessionFailure(QStringLiteral("http://127.0.0.1:%1").arg(closed)); }, refused},
        {"signalling, refused", [&] { return linkFailure(QStringLiteral("ws://127.0.0.1:%1/ws").arg(closed)); }, refused},
        {"session request, host not found", [] { return sessionFailure(QStringLiteral("http://server.example.com")); },
         QStringLiteral("找不到服务器（server.example.com）"), isolated},
        {"signalling, host not found", [] { return linkFailure(QStringLiteral("ws://server.example.com:8000/ws")); },
         QStringLiteral("找不到服务器（server.example.com）"), isolated},
        {"session request, hung up", [&] { return sessionFailure(QStringLiteral("http://127.0.0.1:%1").arg(hangUp.serverPort())); }, hungUp},
        {"signalling, hung up", [&] { return linkFailure(QStringLiteral("ws://127.0.0.1:%1/ws").arg(hangUp.serverPort())); }, hungUp},
        {"signalling, handshake answered 404", [&] { return linkFailure(notFound.url()); },
         QStringLiteral("服务器应答 HTTP 404，不接受信令连接")},
        {"signalling, handshake with a wrong accept key", [&] { return linkFailure(wrongKey.url()); },
         QStringLiteral("服务器的应答不是 WebSocket 握手")},
        {"session request, untrusted certificate", [&] { return sessionFailure(QStringLiteral("https://127.0.0.1:%1").arg(tls.serverPort())); },
         untrusted, haveTls},
        {"signalling, untrusted certificate", [&] { return linkFailure(QStringLiteral("wss://127.0.0.1:%1/ws").arg(tls.serverPort())); },
         untrusted, haveTls},
        {"signalling, not a WebSocket address", [] { return linkFailure(QStringLiteral("http://127.0.0.1:1/ws")); },
         QStringLiteral("地址无效（不支持的协议 \"http\"）")},
        // Loopback cannot make these; the rules that tell them are the ones the clients use.
        {"time-out", [&] { return network::socketFailure(QAbstractSocket::SocketTimeoutError, timedOutAt, "Socket operation timed out"); },
         QStringLiteral("连接服务器超时（10.1.2.3:8000）")},
        {"time-out, HTTP", [&] { return network::replyFailure(QNetworkReply::TimeoutError, timedOutAt, "Operation timed out"); },
         QStringLiteral("连接服务器超时（10.1.2.3:8000）")},
        {"expired certificate", [&] {
             // This URL has no port, so the expected text names the host alone. The reason after
             // it, an expired certificate, comes from the list of SSL errors and not from the "x"
             // passed as the toolkit's text.
             return network::socketFailure(QAbstractSocket::SslHandshakeFailedError, QUrl("wss://h.example/x"), "x",
                                           {QSslError(QSslError::CertificateExpired)}); },
         QStringLiteral("安全连接失败（h.example，证书已过期）")},
        {"IPv6 server", [] { return network::socketFailure(QAbstractSocket::ConnectionRefusedError, QUrl("ws://[::1]:9/x"), "x"); },
         QStringLiteral("服务器拒绝连接（[::1]:9）")},
        {"a rare failure keeps the toolkit's text after a Chinese lead",
         [&] { return network::replyFailure(QNetworkReply::ProxyConnectionRefusedError, timedOutAt, "Connection to proxy refused"); },
         QStringLiteral("网络错误（Connection to proxy refused）")},
        {"a handshake text without a status", [] {
             // No HTTP status can be found in this text, so the answer is the general one, the
             // same as for the wrong accept key above.
             return network::handshakeFailure("Accept-Key received from server abc does not match the client key def."); },
         QStringLiteral("服务器的应答不是 WebSocket 握手")},
    };
    for (const Row& row : rows) {
        // A row that cannot run here is named in the output, so the log shows what was not
        // checked.
        if (!row.runs) {
            std::printf("skipped: %s\n", row.what);
            continue;
        }
        EXPECT_EQ(row.failure().toStdString(), row.expected.toStdString()) << row.what;
    }
}
