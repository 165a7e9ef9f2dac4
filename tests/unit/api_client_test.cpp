#include "services/api_client.h"
#include "support/async.h"
#include "support/raw_http_server.h"
#include "support/untrusted_tls.h"

#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::RawHttpServer;
using korvalen::test::await;

namespace {

SessionInfo session(const char* baseUrl, const char* signalUrl) {
    return SessionInfo::fromJson(Json{{"signal_url", signalUrl}}, QString::fromUtf8(baseUrl));
}

// The failure of a session request: whether it was a refusal, and its text.
struct Failure {
    bool refusal = false;
    QString text;
};

std::optional<Failure> failureOf(QCoro::Task<SessionInfo>&& task) {
    try {
        await(std::move(task));
    } catch (const ApiException& refusal) {
        return Failure{true, refusal.message};
    } catch (const std::exception& error) {
        return Failure{false, QString::fromUtf8(error.what())};
    }
    return std::nullopt;
}

// 200 MB of a JSON text that a few hundred KiB of gzip hold.
const QByteArray& bomb() {
    static const QByteArray packed = RawHttpServer::gzip("[\"" + QByteArray(200'000'000, ' ') + "\"]");
    return packed;
}

// The values of a request's header fields named `name`; names are case-insensitive (RFC 9110
// 5.1), and Qt 6.8 writes them in lower case where Qt 6.4 wrote "Content-Type".
QList<QByteArray> headerValues(const QByteArray& request, QByteArrayView name) {
    QList<QByteArray> values;
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].first(colon).compare(name, Qt::CaseInsensitive) == 0)
            values.append(lines[i].mid(colon + 1).trimmed());
    }
    return values;
}

// The toolkit's warnings while `run` runs.
QStringList* caught = nullptr;
QStringList warningsDuring(const std::function<void()>& run) {
    QStringList warnings;
    caught = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && caught) caught->append(text);
    });
    run();
    qInstallMessageHandler(previous);
    caught = nullptr;
    return warnings;
}

QByteArray gzipped(int status, const QByteArray& packed) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: application/json\r\n"
           "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(packed.size()) +
           "\r\nConnection: close\r\n\r\n" + packed;
}

}  // namespace

TEST(ApiClient, NormalisesTypedAddressesAndDerivesSignallingUrls) {
    struct Row {
        const char* text;        // typed text, or for websocketUrl the stored base URL
        const char* signalUrl;   // nullptr: the row is a normalizeBase case
        const char* expected;
    };
    const Row rows[] = {
        {"  host:8000/ ", nullptr, "http://host:8000"},
        {"https://host///", nullptr, "https://host"},
        {"http://host/sub/", nullptr, "http://host/sub"},
        {"a///", nullptr, "http://a"},
        {"HTTPS://host", nullptr, "http://HTTPS://host"},
        {"ftp://host", nullptr, "http://ftp://host"},
        {"/", nullptr, "http://"},
        {"", nullptr, "http://"},
        {"http://host:8000/sub?x=1", nullptr, "http://host:8000/sub?x=1"},
        {"\u00A0\u3000\uFEFF\u2009host a\t\u2029\n", nullptr, "http://host a"},
        {"\u200Bhost", nullptr, "http://\u200Bhost"},  // zero-width space is not white space
        {"https://host", "/signal/abc", "wss://host/signal/abc"},
        {"http://host:8000", "signal/abc", "ws://host:8000/signal/abc"},
        {"http://host/sub", "/signal", "ws://host/sub/signal"},
        {"http://host", "", "ws://host/"},
        {"http://host/", "/x", "ws://host//x"},
        {"host:8000", "/x", "host:8000/x"},
        {"https://h", "/s?ticket=a/b", "wss://h/s?ticket=a/b"},
    };
    for (const Row& row : rows) {
        const QString text = QString::fromUtf8(row.text);
        const QString actual = row.signalUrl ? ApiClient::websocketUrl(session(row.text, row.signalUrl))
                                             : ApiClient::normalizeBase(text);
        EXPECT_EQ(actual, QString::fromUtf8(row.expected)) << row.text << " | " << (row.signalUrl ? row.signalUrl : "");
    }
}

TEST(ApiClient, EmptyServerFieldMeansTheDefaultAddressOtherwiseTheFieldAsTyped) {
    EXPECT_EQ(ApiClient::effectiveServerText(""), ApiClient::defaultServerUrl);
    EXPECT_EQ(ApiClient::effectiveServerText(" \u3000\t"), ApiClient::defaultServerUrl);
    EXPECT_EQ(ApiClient::effectiveServerText(" host:8000 "), " host:8000 ");
    EXPECT_EQ(ApiClient::normalizeBase(ApiClient::effectiveServerText(" host:8000 ")), "http://host:8000");
}

TEST(SessionInfo, ConvertsEveryMemberAndNeverFails) {
    const Json answer = Json::parse(R"({
        "session_id": 42, "ticket": true, "signal_url": "/signal/s1", "expires_at": 1.5,
        "ice_servers": [{"urls": ["stun:127.0.0.1:3478"], "username": "u"}, "turn:x", 7, null,
                        {"urls": "turn:127.0.0.1", "credential": {"k": 1}}, {"urls": "ftp:127.0.0.1"},
                        {"urls": "turns:127.0.0.1:443?transport=tcp", "username": "v", "credential": "c"}],
        "extra": "ignored"})");
    const SessionInfo info = SessionInfo::fromJson(answer, "http://h:1/p");
    EXPECT_EQ(info.sessionId, "42");
    EXPECT_EQ(info.ticket, "true");
    EXPECT_EQ(info.signalUrl, "/signal/s1");
    EXPECT_EQ(info.expiresAt, "1.5");
    EXPECT_EQ(info.httpSignalUrl, "/api/console/http/events");
    EXPECT_EQ(info.baseUrl, "http://h:1/p");
    // Only the well-formed servers, in their order.
    ASSERT_EQ(info.iceServers.size(), 2u);
    ASSERT_EQ(info.iceServers[0].urls.size(), 1u);
    EXPECT_EQ(info.iceServers[0].urls[0].scheme, webrtc::RTCIceServerUrl::Scheme::Stun);
    EXPECT_EQ(info.iceServers[0].urls[0].address, "127.0.0.1:3478");
    EXPECT_EQ(info.iceServers[0].username, "u");
    ASSERT_EQ(info.iceServers[1].urls.size(), 1u);
    EXPECT_EQ(info.iceServers[1].urls[0].scheme, webrtc::RTCIceServerUrl::Scheme::Turns);
    EXPECT_EQ(info.iceServers[1].urls[0].address, "127.0.0.1:443?transport=tcp");
    EXPECT_EQ(info.iceServers[1].username, "v");
    EXPECT_EQ(info.iceServers[1].credential, "c");

    const SessionInfo other = SessionInfo::fromJson(
        Json::parse(R"({"session_id": null, "ticket": false, "http_signal_url": "/h", "expires_at": -3,
                        "signal_url": 18446744073709551615, "ice_servers": {"urls": "stun:x"}})"),
        "b");
    EXPECT_EQ(other.sessionId, "");
    EXPECT_EQ(other.ticket, "false");
    EXPECT_EQ(other.httpSignalUrl, "/h");
    EXPECT_EQ(other.expiresAt, "-3");
    EXPECT_EQ(other.signalUrl, "18446744073709551615");
    EXPECT_TRUE(other.iceServers.empty());

    const SessionInfo empty = SessionInfo::fromJson(Json::object(), "b");
    EXPECT_EQ(empty.sessionId, "");
    EXPECT_EQ(empty.signalUrl, "");
    EXPECT_TRUE(empty.iceServers.empty());
    EXPECT_TRUE(SessionInfo::fromJson(Json::object({{"ice_servers", "stun:x"}}), "b").iceServers.empty());
}

TEST(ApiClient, PostsTheCodeAndPasswordAndReadsTheSession) {
    RawHttpServer server(RawHttpServer::answer(
        200, R"({"session_id":"s-1","ticket":"t","signal_url":"/signal/s-1","expires_at":"2030-01-01T00:00:00Z",)"
             R"("ice_servers":[{"urls":"stun:127.0.0.1:3478"}]})",
        "application/json; charset=latin1"));
    const QString base = server.base() + "/sub";
    const SessionInfo info = await(ApiClient::createSession(base, "123456789", "654321"));
    EXPECT_EQ(info.sessionId, "s-1");
    EXPECT_EQ(info.ticket, "t");
    EXPECT_EQ(info.signalUrl, "/signal/s-1");
    EXPECT_EQ(info.expiresAt, "2030-01-01T00:00:00Z");
    EXPECT_EQ(info.baseUrl, base);
    ASSERT_EQ(info.iceServers.size(), 1u);
    EXPECT_EQ(ApiClient::websocketUrl(info), QStringLiteral("ws://127.0.0.1:%1/sub/signal/s-1").arg(server.port()));

    ASSERT_EQ(server.requests.size(), 1);
    const QByteArray request = server.requests.first();
    EXPECT_TRUE(request.startsWith("POST /sub/api/sessions HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_EQ(headerValues(request, "content-type"), QList<QByteArray>{"application/json"}) << request.toStdString();
    EXPECT_TRUE(request.endsWith("\r\n\r\n{\"device_code\":\"123456789\",\"password\":\"654321\"}"))
        << request.toStdString();

    // A packed answer is unpacked.
    RawHttpServer packed(gzipped(200, RawHttpServer::gzip(R"({"session_id":"packed"})")));
    EXPECT_EQ(await(ApiClient::createSession(packed.base(), "123456789", "654321")).sessionId, "packed");

    // Each call has its own client: a second call opens a second connection and works the same.
    await(ApiClient::createSession(base, "123456789", ""));
    ASSERT_EQ(server.requests.size(), 2);
    EXPECT_TRUE(server.requests[1].endsWith("{\"device_code\":\"123456789\",\"password\":\"\"}"));
}

TEST(ApiClient, TurnsEveryOtherAnswerIntoARefusalOrAReadableError) {
    const QByteArray session = R"({"session_id":"s","signal_url":"/s"})";
    struct Row {
        QByteArray answer;
        bool refusal;
        QString text;  // a refusal's message exactly, or a part of the error's text
    };
    const Row rows[] = {
        {RawHttpServer::answer(201, session), true, "HTTP 201"},
        {RawHttpServer::answer(401, R"({"detail": null})"), true, "HTTP 401"},
        {RawHttpServer::answer(401, R"({"detail": 5})"), true, "5"},
        {RawHttpServer::answer(401, R"({"detail": ""})"), true, ""},
        {RawHttpServer::answer(403, R"({"detail": "设备不在线", "code": 1})"), true, "设备不在线"},
        {RawHttpServer::answer(404, R"({"detail": {"a": [1, true]}})"), true, R"({"a":[1,true]})"},
        {RawHttpServer::answer(404, "{\"detail\": \"\xff\"}"), true, "HTTP 404"},
        {RawHttpServer::answer(422, R"(["detail"])"), true, "HTTP 422"},
        {RawHttpServer::answer(500, "<html><body>Internal Server Error</body></html>", "text/html"), true, "HTTP 500"},
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true,
         "HTTP 302"},
        {gzipped(403, bomb()), true, "HTTP 403"},
        // A packed session answer that unpacks to 200 MB is stopped by the size cap, and says so.
        {gzipped(200, bomb()), false, "服务器应答过大（解压后超过 1024 KiB）"},
        // One cut short does not unpack.
        {gzipped(200, RawHttpServer::gzip(session).left(12)), false, "无法解压"},
        {RawHttpServer::answer(200, "[]"), false, "JSON 对象"},
        {RawHttpServer::answer(200, "\"text\""), false, "JSON 对象"},
        {RawHttpServer::answer(200, "{\"session_id\": \"\xc3\x28\"}"), false, "UTF-8"},
        {RawHttpServer::answer(200, "{\"session_id\": "), false, "JSON"},
        {RawHttpServer::answer(200, ""), false, "JSON"},
    };
    // A refusal whose body is over the cap is still a refusal, read as having no "detail". It is
    // stopped while the toolkit may be ending it by itself; one in ten or so loses that race, hence
    // the repeats.
    const Row overCap[] = {
        {RawHttpServer::answer(403, "{\"detail\": \"" + QByteArray(2 << 20, 'x') + "\"}"), true, "HTTP 403"},
        {"HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n" + QByteArray(3 << 20, 'x'), true, "HTTP 413"},
    };
    const auto check = [](const Row& row) {
        RawHttpServer server(row.answer);
        const QStringList warnings = warningsDuring([&] {
            const auto failure = failureOf(ApiClient::createSession(server.base(), "123456789", "654321"));
            ASSERT_TRUE(failure) << row.answer.toStdString();
            EXPECT_EQ(failure->refusal, row.refusal) << row.answer.toStdString() << " -> " << failure->text.toStdString();
            if (row.refusal)
                EXPECT_EQ(failure->text, row.text) << row.answer.toStdString();
            else
                EXPECT_TRUE(failure->text.contains(row.text)) << failure->text.toStdString();
        });
        // A reply whose error is reported twice makes the toolkit warn.
        EXPECT_TRUE(warnings.isEmpty()) << row.answer.left(60).toStdString() << ": " << warnings.join('\n').toStdString();
    };
    for (const Row& row : rows) check(row);
    for (int round = 0; round < 40; ++round)
        for (const Row& row : overCap) check(row);
}

TEST(ApiClient, AbandonsTheWaitAtTheLimitAndDropsTheLateAnswer) {
    RawHttpServer server(RawHttpServer::answer(200, R"({"session_id":"late"})"), 1500ms);
    const auto failure = failureOf(ApiClient::createSession(server.base(), "123456789", "654321", 300ms));
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->refusal);
    EXPECT_TRUE(failure->text.contains("0.3 秒")) << failure->text.toStdString();
    // The request went out and was not aborted; its answer arrives later and goes nowhere.
    EXPECT_EQ(server.requests.size(), 1);
    korvalen::test::spin(2000ms);

    // A server that never answers at all fails the same way.
    RawHttpServer silent;
    const auto silence = failureOf(ApiClient::createSession(silent.base(), "123456789", "654321", 300ms));
    ASSERT_TRUE(silence);
    EXPECT_TRUE(silence->text.contains("秒")) << silence->text.toStdString();
}

// A server that trickles its answer (one byte every 100 ms here, every 3 s in the wild) never
// falls silent, so an idle limit never ends the exchange the waiter gave up on: its lifetime does.
TEST(ApiClient, AnAbandonedExchangeEndsAtTwiceItsWaitHoweverSlowlyTheServerAnswers) {
    RawHttpServer server(RawHttpServer::answer(200, R"({"session_id":"late","padding":")" + QByteArray(400, 'x') + "\"}"));
    server.setTrickle(100ms);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto failure = failureOf(ApiClient::createSession(server.base(), "123456789", "654321", 400ms));
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->text.contains("0.4 秒")) << failure->text.toStdString();
    }
    EXPECT_EQ(server.requests.size(), 3);
    // Each lives 800 ms from its start; the last one started 400 ms ago.
    EXPECT_TRUE(korvalen::test::waitUntil([&] { return server.openConnections() == 0; }, 3s))
        << server.openConnections() << " still open";
}

TEST(ApiClient, FailsWithAReadableErrorForBadAddressesDeadServersAndHugeAnswers) {
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    RawHttpServer huge("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[\"" +
                       QByteArray(3 << 20, 'x') + "\"]");
    struct Row {
        QString base;
        QString text;
    };
    const Row rows[] = {
        {QStringLiteral("http://127.0.0.1:%1").arg(closedPort), QStringLiteral("服务器拒绝连接（127.0.0.1:%1）").arg(closedPort)},
        {ApiClient::normalizeBase("127.0.0.1:99999"), "地址无效"},
        {ApiClient::normalizeBase("/"), "地址无效"},
        {"http://[::1", "地址无效"},
        {huge.base(), "过大"},
    };
    for (const Row& row : rows) {
        const auto failure = failureOf(ApiClient::createSession(row.base, "123456789", "654321"));
        ASSERT_TRUE(failure) << row.base.toStdString();
        EXPECT_FALSE(failure->refusal) << row.base.toStdString();
        EXPECT_TRUE(failure->text.contains(row.text)) << row.base.toStdString() << " -> " << failure->text.toStdString();
    }
}

TEST(ApiClient, RefusesAServerWhoseCertificateIsNotTrusted) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
    QSslServer server;
    server.setSslConfiguration(korvalen::test::untrustedTls());
    ASSERT_FALSE(server.sslConfiguration().localCertificate().isNull());
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            QObject::connect(socket, &QIODevice::readyRead, [&received, socket] { received += socket->readAll(); });
    });
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort());

    // The server itself works: a client that skips the check gets through the handshake.
    QSslSocket careless;
    careless.setPeerVerifyMode(QSslSocket::VerifyNone);
    careless.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    ASSERT_TRUE(korvalen::test::waitUntil([&] { return careless.isEncrypted(); }, 5s));
    careless.disconnectFromHost();

    const auto failure = failureOf(ApiClient::createSession(base, "123456789", "654321"));
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->refusal);
    EXPECT_EQ(failure->text, QStringLiteral("安全连接失败（127.0.0.1:%1，证书不受信任）").arg(server.serverPort()));
    korvalen::test::spin(100ms);
    EXPECT_TRUE(received.isEmpty()) << received.toStdString();  // nothing, the password least of all
}
