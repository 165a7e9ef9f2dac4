// The signalling client against a real WebSocket server on the loopback interface.
#include "services/signaling_client.h"
#include "support/async.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::waitUntil;

namespace {

// One-client WebSocket server that records what it receives.
class Server {
public:
    Server() : _server(QStringLiteral("test"), QWebSocketServer::NonSecureMode) {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            peer.reset(_server.nextPendingConnection());
            QObject::connect(peer.get(), &QWebSocket::textMessageReceived,
                             [this](const QString& text) { received << text; });
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws/signal/s1").arg(_server.serverPort()); }

    std::unique_ptr<QWebSocket> peer;
    QStringList received;

private:
    QWebSocketServer _server;
};

struct Recorder {
    std::vector<Json> messages;
    int done = 0;
};

Subscription record(SignalingClient& client, Recorder& into) {
    return client.listen(&client, [&into](const Json& m) { into.messages.push_back(m); }, [&into] { ++into.done; });
}

}  // namespace

TEST(SignalingClient, DeliversObjectsOnlyAndKeepsTheStreamUpAfterJunk) {
    Server server;
    SignalingClient client(server.url());
    Recorder early, late;
    auto s1 = record(client, early);
    await(client.connect());
    ASSERT_TRUE(waitUntil([&] { return bool(server.peer); }, 5s));

    server.peer->sendTextMessage(R"({"type":"answer","sdp":"v=0\r\n"})");
    ASSERT_TRUE(waitUntil([&] { return early.messages.size() == 1; }, 5s));
    auto s2 = record(client, late);  // attached after the answer: must not see it

    server.peer->sendTextMessage(QStringLiteral("[1,2]"));
    server.peer->sendTextMessage(QStringLiteral("hello"));
    server.peer->sendBinaryMessage(QByteArray(R"({"type":"binary"})"));
    server.peer->sendTextMessage(QString(200000, QLatin1Char('[')) + QString(200000, QLatin1Char(']')));
    server.peer->sendTextMessage(QStringLiteral("{\"type\":\"big\",\"x\":\"") + QString(17 * 1024 * 1024, 'a') +
                                 QStringLiteral("\"}"));
    server.peer->sendTextMessage(R"({"type":"agent_ready"})");
    ASSERT_TRUE(waitUntil([&] { return early.messages.size() == 2; }, 20s));

    const Json answer = early.messages[0];
    EXPECT_EQ(answer.dump(), R"({"type":"answer","sdp":"v=0\r\n"})");
    EXPECT_EQ(early.messages[1].dump(), R"({"type":"agent_ready"})");
    ASSERT_EQ(late.messages.size(), 1u);
    EXPECT_EQ(late.messages[0].dump(), R"({"type":"agent_ready"})");
    EXPECT_EQ(early.done, 0);
    s1.cancel();
    s2.cancel();
    await(client.close());
}

TEST(SignalingClient, SendsCompactFramesAndDropsThemAfterClose) {
    Server server;
    SignalingClient never(server.url());
    never.send(Json{{"type", "offer"}, {"sdp", "x"}});  // no link yet: nothing happens
    await(never.close());

    SignalingClient client(server.url());
    Recorder rec;
    auto sub = record(client, rec);
    await(client.connect());
    ASSERT_TRUE(waitUntil([&] { return bool(server.peer); }, 5s));
    client.send(Json{{"type", "candidate"}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
                     {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    ASSERT_TRUE(waitUntil([&] { return server.received.size() == 1; }, 5s));
    EXPECT_EQ(server.received[0],
              R"({"type":"candidate","candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})");

    await(client.close());
    EXPECT_EQ(rec.done, 1);
    client.send(Json{{"type", "offer"}, {"sdp", "v=0"}});
    await(client.close());  // second close completes at once
    test::spin(200ms);
    EXPECT_EQ(server.received.size(), 1);
    EXPECT_EQ(rec.done, 1);
}

TEST(SignalingClient, ServerCloseEndsTheStreamOnce) {
    Server server;
    SignalingClient client(server.url());
    Recorder a, b;
    auto sa = record(client, a);
    auto sb = record(client, b);
    await(client.connect());
    ASSERT_TRUE(waitUntil([&] { return bool(server.peer); }, 5s));
    server.peer->close();
    ASSERT_TRUE(waitUntil([&] { return a.done == 1 && b.done == 1; }, 5s));
    await(client.close());
    test::spin(100ms);
    EXPECT_EQ(a.done, 1);
    EXPECT_EQ(b.done, 1);
}

TEST(SignalingClient, ConnectFailuresCarryTheClientsErrorText) {
    for (const QString url : {QStringLiteral("http://127.0.0.1:1/ws"), QStringLiteral("ws://127.0.0.1:1/ws"),
                              QStringLiteral("ws://[::1/x")}) {
        SignalingClient client(url);
        std::string text;
        try {
            await(client.connect());
        } catch (const std::exception& error) {
            text = error.what();
        }
        EXPECT_FALSE(text.empty()) << url.toStdString();
        client.send(Json{{"type", "offer"}});
        await(client.close());
    }
    SignalingClient http(QStringLiteral("http://127.0.0.1:1/ws"));
    try {
        await(http.connect());
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("http"), std::string::npos) << error.what();
    }
}

// The page can go while the link is still opening: the pending connect must end (with an error)
// rather than stay suspended, which would keep its coroutine frames, and the session's, for good.
TEST(SignalingClient, ConnectEndsWhenTheClientGoesDuringTheHandshake) {
    QTcpServer silent;  // accepts and never answers the upgrade
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    for (const bool closeFirst : {false, true}) {
        auto* client = new SignalingClient(QStringLiteral("ws://127.0.0.1:%1/ws").arg(silent.serverPort()));
        bool done = false;
        std::string failure;
        auto runner = [&](QCoro::Task<void> connecting) -> QCoro::Task<void> {
            try {
                co_await std::move(connecting);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            done = true;
        };
        auto running = runner(client->connect());
        ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }, 5s));
        if (closeFirst) client->close();
        delete client;
        EXPECT_TRUE(waitUntil([&] { return done; }, 5s)) << "close first: " << closeFirst;
        EXPECT_FALSE(failure.empty());
        delete silent.nextPendingConnection();
    }
}
