// One session's wire without a screen: the link against the real test server and agent (inside
// a loopback-only network namespace), with the session's options and with the self-test's.
#include "services/control_messages.h"
#include "services/session_link.h"
#include "support/async.h"
#include "support/live_session.h"
#include "support/raw_http_server.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace korvalen::webrtc;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::waitUntil;

namespace {

// A link and everything it reported, in order of arrival.
struct Recorder {
    std::unique_ptr<SessionLink> link;
    QStringList events;
    MediaStream* stream = nullptr;
    bool connected = false, controlOpen = false;
    int signalsReceived = 0, candidatesReported = 0, candidatesWithoutLine = 0;

    explicit Recorder(SessionLinkOptions options) : link(std::make_unique<SessionLink>(std::move(options))) {
        SessionLink* l = link.get();
        QObject::connect(l, &SessionLink::videoTrack, l, [this](MediaStream* s) { stream = s; events << "track"; });
        QObject::connect(l, &SessionLink::connectionStateChanged, l, [this](RTCPeerConnectionState s) {
            if (s == RTCPeerConnectionState::Connected) connected = true;
        });
        QObject::connect(l, &SessionLink::controlStateChanged, l, [this](RTCDataChannelState s) {
            if (s == RTCDataChannelState::Open) controlOpen = true;
        });
        QObject::connect(l, &SessionLink::localCandidate, l, [this](const RTCIceCandidate& c) {
            ++candidatesReported;
            if (!c.candidate) ++candidatesWithoutLine;
        });
        QObject::connect(l, &SessionLink::controlMessage, l,
                         [this](const RTCDataChannelMessage& m) { events << "control " + m.text(); });
        QObject::connect(l, &SessionLink::signalReceived, l, [this](const Json&) { ++signalsReceived; });
        QObject::connect(l, &SessionLink::agentReady, l, [this] { events << "agent_ready"; });
        QObject::connect(l, &SessionLink::bye, l, [this] { events << "bye"; });
        QObject::connect(l, &SessionLink::clipboardText, l, [this](const QString& t) { events << "clipboard " + t; });
        QObject::connect(l, &SessionLink::signalingClosed, l, [this] { events << "signalling closed"; });
        QObject::connect(l, &SessionLink::signalingFailed, l, [this](const QString& t) { events << "failed " + t; });
    }
    bool up() {
        return waitUntil([&] { return connected && controlOpen && stream; }, 30s);
    }
};

class LiveLink : public test::LiveSessionTest {
protected:
    void TearDown() override { test::spin(300ms); }  // let the agent see the end of the session
    SessionInfo newSession() { return await(ApiClient::createSession(testbed->server, testbed->code, testbed->password)); }
    Json lastOfferMedia() { return testbed->get("/test/state")["agent"]["offer_media"]; }
};

}  // namespace

TEST_F(LiveLink, SessionOptionsConnectAndReportTheAgentsMessages) {
    Recorder r(SessionLinkOptions::session());
    r.link->open(newSession());
    const RTCSessionDescription offer = await(r.link->negotiate());
    EXPECT_EQ(offer.type, "offer");
    ASSERT_TRUE(r.up()) << r.events.join(" | ").toStdString();
    EXPECT_EQ(lastOfferMedia().dump(),
              R"([["video","recvonly"],["audio","inactive"],["application","sendrecv"]])");
    EXPECT_EQ(r.link->controlChannel()->label(), "korvalen-control");

    ASSERT_TRUE(r.link->sendControl(ControlMessages::move(0.25, 1.0)));
    ASSERT_TRUE(waitUntil([&] { return !received().empty(); }, 10s));
    EXPECT_EQ(received().back().dump(), R"({"t":"m","x":0.25,"y":1.0})");

    const qsizetype mark = r.events.size();
    testbed->post("/test/agent/signal", Json{{"type", "agent_ready"}});
    testbed->post("/test/agent/signal", Json{{"type", "bye"}});
    testbed->post("/test/agent/signal", Json{{"type", "clipboard"}, {"text", "剪贴板"}});
    testbed->post("/test/agent/signal", Json{{"type", "clipboard"}});  // no text: nothing
    testbed->post("/test/agent/control", Json{{"text", R"({"type":"clipboard","text":"c"})"}});
    testbed->post("/test/server/drop", Json::object());
    // The control message comes over the data channel, the others over signalling: either may be last.
    const QString control = R"(control {"type":"clipboard","text":"c"})";
    ASSERT_TRUE(waitUntil([&] { return r.events.contains("signalling closed") && r.events.contains(control); }, 10s))
        << r.events.join(" | ").toStdString();
    EXPECT_EQ(r.events.mid(mark).filter(QRegularExpression("^(agent_ready|bye|clipboard)")).join(" | ").toStdString(),
              "agent_ready | bye | clipboard 剪贴板");
    EXPECT_GE(r.signalsReceived, 5);  // the answer and the four above, at least

    // After close() nothing is reported and nothing goes out.
    const QStringList before = r.events;
    r.link->close();
    EXPECT_FALSE(r.link->sendControl(ControlMessages::move(0.5, 0.5)));
    test::spin(500ms);
    EXPECT_EQ(r.events.join(" | ").toStdString(), before.join(" | ").toStdString());
}

TEST_F(LiveLink, SelfTestOptionsCountTheAgentsMessagesWithoutActingOnThem) {
    Recorder r(SessionLinkOptions::selfTest(QStringLiteral("0")));
    r.link->open(newSession());
    const RTCSessionDescription offer = await(r.link->negotiate());
    EXPECT_FALSE(offer.sdp.contains("m=audio"));
    ASSERT_TRUE(r.up()) << r.events.join(" | ").toStdString();
    EXPECT_EQ(lastOfferMedia().dump(),
              R"([["video","recvonly"],["application","sendrecv"]])");
    const int before = r.signalsReceived;
    testbed->post("/test/agent/signal", Json{{"type", "bye"}});
    testbed->post("/test/agent/signal", Json{{"type", "clipboard"}, {"text", "x"}});
    testbed->post("/test/agent/control", Json{{"text", R"({"type":"clipboard","text":"c"})"}});
    ASSERT_TRUE(waitUntil([&] { return r.signalsReceived == before + 2; }, 10s));
    test::spin(300ms);
    EXPECT_EQ(r.events.join(" | ").toStdString(), "track");
    // Only candidates with a line went out.
    const Json sent = testbed->get("/test/state")["agent"]["remote_candidates"];
    for (const Json& line : sent) EXPECT_TRUE(line.is_string() && !line.get<std::string>().empty()) << sent.dump();
    EXPECT_EQ(int(sent.size()), r.candidatesReported - r.candidatesWithoutLine) << sent.dump();
}

// A signalling server that takes the connection and never finishes the handshake: the connect
// gives up at its deadline, says so, and the offer is never made.
TEST_F(LiveLink, AConnectDeadlineEndsAHandshakeThatNeverCompletes) {
    test::RawHttpServer silent;  // reads the upgrade request, never answers
    const SessionInfo info = SessionInfo::fromJson(
        Json{{"session_id", "s-silent"}, {"signal_url", "/api/signal/s-silent"}, {"ice_servers", Json::array()}},
        silent.base());
    Recorder r(SessionLinkOptions::selfTest(QStringLiteral("inactive")));
    r.link->open(info);
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(await(r.link->negotiate(QDeadlineTimer(1500ms))), std::exception);
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(r.events.join(" | ").toStdString(), "failed 信令连接超时");
    EXPECT_FALSE(r.link->peerConnection()->localDescription());
}
