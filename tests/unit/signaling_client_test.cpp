// The signalling client against a real WebSocket server on the loopback interface.
#include "services/signaling_client.h"
#include "support/async.h"
#include "support/raw_websocket_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::RawWebSocketServer;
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

// A server may write its first messages in the same write as the handshake's answer ("agent_ready"
// at once, say). Every one of them arrives, in order, whether the listener was attached before
// connect (the session screen) or right after it returned (the self-test), and an end of the link
// written with them comes after them.
TEST(SignalingClient, MessagesWrittenWithTheHandshakeAnswerAllArriveInOrder) {
    const QByteArray types[] = {"agent_ready", "clipboard", "answer", "candidate", "bye"};
    for (const bool listenFirst : {true, false}) {
        for (const bool thenClose : {false, true}) {
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(testing::Message() << "listen first " << listenFirst << ", close " << thenClose << ", run " << run);
                RawWebSocketServer server;
                server.onUpgrade = [&](QTcpSocket* peer, const QByteArray& request) {
                    QByteArray bytes = RawWebSocketServer::accept(request);
                    for (const QByteArray& type : types)
                        bytes += RawWebSocketServer::frame(RawWebSocketServer::Text, R"({"type":")" + type + R"("})");
                    if (thenClose) bytes += RawWebSocketServer::frame(RawWebSocketServer::Close, QByteArray("\x03\xe8", 2));
                    peer->write(bytes);  // one write: the client reads it all at once
                    if (thenClose) peer->disconnectFromHost();
                };
                SignalingClient client(server.url());
                std::vector<std::string> seen;
                Subscription subscription;
                const auto attach = [&] {
                    subscription = client.listen(
                        &client, [&](const Json& m) { seen.push_back(m.value("type", "")); }, [&] { seen.push_back("done"); });
                };
                if (listenFirst) attach();
                auto opening = [&]() -> QCoro::Task<void> {
                    co_await client.connect();
                    if (!listenFirst) attach();  // the self-test's order: in the same turn
                };
                await(opening());
                std::vector<std::string> expected(std::begin(types), std::end(types));
                if (thenClose) expected.push_back("done");
                EXPECT_TRUE(waitUntil([&] { return seen.size() >= expected.size(); }, 5s));
                test::spin(50ms);
                EXPECT_EQ(seen, expected);
                subscription.cancel();
                await(client.close());
            }
        }
    }
}

// The client answers every ping with a pong. A server that floods pings and never reads must not
// make those pongs pile up without end: past the bound the link ends, and says why.
TEST(SignalingClient, APingFloodWhosePongsAreNeverReadEndsTheLink) {
    RawWebSocketServer server;
    QByteArray pings;
    while (pings.size() < 64 * 1024) pings += RawWebSocketServer::frame(RawWebSocketServer::Ping, QByteArray(125, 'p'));
    qint64 sent = 0;
    QTimer flood;
    server.onUpgrade = [&](QTcpSocket* peer, const QByteArray& request) {
        peer->setReadBufferSize(1);  // reads nothing more: the pongs stay in the kernel, then in the client
        peer->write(RawWebSocketServer::accept(request));
        QObject::connect(&flood, &QTimer::timeout, peer, [&, peer] {
            while (peer->state() == QAbstractSocket::ConnectedState && peer->bytesToWrite() < (1 << 20)) {
                peer->write(pings);
                sent += pings.size();
            }
        });
        flood.start(0);
    };
    SignalingClient client(server.url());
    Recorder rec;
    auto sub = record(client, rec);
    await(client.connect());
    ASSERT_TRUE(waitUntil([&] { return rec.done == 1; }, 60s)) << sent << " bytes of pings sent";
    flood.stop();
    EXPECT_EQ(client.endReason(), QStringLiteral("服务器不接收数据（待发送超过 4 MiB）"));
    EXPECT_GT(sent, SignalingClient::maxPendingWriteBytes);  // the flood did reach the bound
    client.send(Json{{"type", "offer"}});  // the ended link takes nothing more, and does not fail
    await(client.close());
    EXPECT_EQ(rec.done, 1);
}

// A frame or a message over the cap ends the link before it is held in memory: the socket refuses
// it from its announced length, or from the fragments received so far, and closes.
TEST(SignalingClient, AMessageOverTheCapEndsTheLinkBeforeItIsHeld) {
    const qint64 cap = SignalingClient::maxFrameChars;
    struct Row {
        const char* what;
        QByteArray first;       // written with the handshake's answer
        QByteArray next;        // then written again and again, as fast as the client reads (if any)
    };
    const QByteArray chunk(64 * 1024, 'a');
    const Row rows[] = {
        {"endless fragments", RawWebSocketServer::frame(RawWebSocketServer::Text, "{\"type\":\"x\",\"t\":\"" + chunk, false),
         RawWebSocketServer::frame(RawWebSocketServer::Continuation, chunk, false)},
        {"one frame announcing 4 GiB", RawWebSocketServer::header(RawWebSocketServer::Text, 4ull << 30), chunk},
        {"fragments of JSON text one byte over", RawWebSocketServer::frame(RawWebSocketServer::Text, QByteArray(cap / 2, ' '), false) +
         RawWebSocketServer::frame(RawWebSocketServer::Continuation, QByteArray(cap / 2 - 1, ' ') + "{}"), {}},
        {"one frame one byte over", RawWebSocketServer::frame(RawWebSocketServer::Text, QByteArray(cap + 1, ' ') + "{}"), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawWebSocketServer server;
        qint64 sent = 0;
        QTimer feed;
        server.onUpgrade = [&](QTcpSocket* peer, const QByteArray& request) {
            peer->write(RawWebSocketServer::accept(request) + row.first);
            QObject::connect(&feed, &QTimer::timeout, peer, [&, peer] {
                while (peer->state() == QAbstractSocket::ConnectedState && peer->bytesToWrite() < (1 << 20)) {
                    peer->write(row.next);
                    sent += row.next.size();
                }
            });
            if (!row.next.isEmpty()) feed.start(0);
        };
        SignalingClient client(server.url());
        Recorder rec;
        auto sub = record(client, rec);
        await(client.connect());
        ASSERT_TRUE(waitUntil([&] { return rec.done == 1; }, 60s)) << sent << " bytes sent";
        feed.stop();
        EXPECT_TRUE(rec.messages.empty());
        EXPECT_EQ(client.endReason(), QStringLiteral("服务器发来的消息超过 16 MiB"));
        // What the client can have taken in: the cap, plus what the kernel buffers of a loopback
        // connection hold in both directions (a few MiB each).
        EXPECT_LT(sent, cap + (16 << 20)) << sent;
        await(client.close());
    }

    // At the cap exactly, fragmented or not, a message still arrives.
    QByteArray atCap = R"({"type":"big","x":")";
    atCap += QByteArray(cap - atCap.size() - 2, 'a') + "\"}";
    ASSERT_EQ(atCap.size(), cap);
    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragmented, at the cap" : "one frame, at the cap");
        RawWebSocketServer server;
        server.onUpgrade = [&](QTcpSocket* peer, const QByteArray& request) {
            const QByteArray frames =
                fragmented ? RawWebSocketServer::frame(RawWebSocketServer::Text, atCap.left(cap / 2), false) +
                                 RawWebSocketServer::frame(RawWebSocketServer::Continuation, atCap.mid(cap / 2))
                           : RawWebSocketServer::frame(RawWebSocketServer::Text, atCap);
            peer->write(RawWebSocketServer::accept(request) + frames);
        };
        SignalingClient client(server.url());
        Recorder rec;
        auto sub = record(client, rec);
        await(client.connect());
        ASSERT_TRUE(waitUntil([&] { return !rec.messages.empty(); }, 30s));
        EXPECT_EQ(rec.messages[0]["type"], "big");
        EXPECT_EQ(rec.done, 0);
        await(client.close());
    }
}
