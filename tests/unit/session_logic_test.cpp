// The session screen's state driven directly: the local rules without a peer, and whole sessions
// against the real test server and agent (run inside a loopback-only network namespace).
#include "main.h"
#include "screens/session_screen.h"
#include "platform/method_channel.h"
#include "services/api_client.h"
#include "support/async.h"
#include "support/live_session.h"
#include "support/testbed_runner.h"
#include "webrtc/peer_connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;

namespace {

// An X11 key event as the platform delivers it: the XKB keycode is evdev + 8.
QKeyEvent keyEvent(QEvent::Type type, int key, quint32 scanCode, const QString& text = {},
                   Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
    return QKeyEvent(type, key, modifiers, scanCode, 0, 0, text, autoRepeat);
}

// The window channel's host side, recording the calls.
struct WindowHost {
    bool fullscreen = false;
    QStringList calls;
    WindowHost() {
        platform::MethodChannel(QStringLiteral("korvalen/window"))
            .setMethodCallHandler([this](const platform::MethodCall& call, const platform::MethodResult& result) {
                calls << call.method;
                if (call.method == QLatin1String("isFullscreen")) {
                    result.success(fullscreen);
                } else if (call.method == QLatin1String("setFullscreen")) {
                    fullscreen = call.arguments.toBool();
                    result.success();
                } else {
                    result.notImplemented();
                }
            });
    }
    ~WindowHost() { platform::MethodChannel(QStringLiteral("korvalen/window")).setMethodCallHandler({}); }
};

}  // namespace

// ---- local rules ------------------------------------------------------------------------------

TEST(SessionRules, KeysAreTakenAndTrackedWithoutAChannel) {
    SessionScreenState state;
    auto aDown = keyEvent(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"));
    auto aRepeatUp = keyEvent(QEvent::KeyRelease, Qt::Key_A, 38, QStringLiteral("a"), Qt::NoModifier, true);
    auto aRepeat = keyEvent(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"), Qt::NoModifier, true);
    auto ctrlDown = keyEvent(QEvent::KeyPress, Qt::Key_Control, 37, {}, Qt::ControlModifier);
    auto kp1Down = keyEvent(QEvent::KeyPress, Qt::Key_1, 87, QStringLiteral("1"), Qt::KeypadModifier);
    auto tab = keyEvent(QEvent::KeyPress, Qt::Key_Tab, 23, QStringLiteral("\t"));
    auto aUp = keyEvent(QEvent::KeyRelease, Qt::Key_A, 38, QStringLiteral("a"));
    EXPECT_TRUE(state._onKeyEvent(&aDown));
    EXPECT_TRUE(state._onKeyEvent(&aRepeatUp));
    EXPECT_TRUE(state._onKeyEvent(&aRepeat));
    EXPECT_TRUE(state._onKeyEvent(&ctrlDown));
    EXPECT_TRUE(state._onKeyEvent(&kp1Down));
    EXPECT_TRUE(state._onKeyEvent(&tab));
    EXPECT_EQ(state.pressedKeys(), (std::vector<QString>{"KeyA", "ControlLeft", "1", "Tab"}));
    EXPECT_TRUE(state._onKeyEvent(&aUp));
    EXPECT_EQ(state.pressedKeys(), (std::vector<QString>{"ControlLeft", "1", "Tab"}));

    state.onPointerDown(QPointF(10, 10), Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(state.pressedButtons(), std::vector<int>{0});
    state._releaseAllKeys();
    EXPECT_TRUE(state.pressedKeys().empty());
    EXPECT_TRUE(state.pressedButtons().empty());

    state.onPointerDown(QPointF(10, 10), Qt::BackButton);  // not forwarded
    EXPECT_TRUE(state.pressedButtons().empty());
    state.onPointerDown(QPointF(10, 10), Qt::MiddleButton);
    state.onPointerUp(QPointF(10, 10));
    EXPECT_TRUE(state.pressedButtons().empty());
}

TEST(SessionRules, F11AndEscapeActOnTheWindowAndAreNotRecorded) {
    WindowHost host;
    SessionScreenState state;
    auto f11 = keyEvent(QEvent::KeyPress, Qt::Key_F11, 95);
    auto esc = keyEvent(QEvent::KeyPress, Qt::Key_Escape, 9);
    auto escUp = keyEvent(QEvent::KeyRelease, Qt::Key_Escape, 9);
    EXPECT_TRUE(state._onKeyEvent(&f11));
    ASSERT_TRUE(waitUntil([&] { return state.fullscreen(); }, 5s));
    EXPECT_TRUE(host.fullscreen);
    EXPECT_TRUE(state.pressedKeys().empty());
    EXPECT_TRUE(state._onKeyEvent(&esc));
    ASSERT_TRUE(waitUntil([&] { return !state.fullscreen(); }, 5s));
    EXPECT_FALSE(host.fullscreen);
    EXPECT_TRUE(state.pressedKeys().empty());
    // The window left full screen by other means: F11 asks the window first.
    host.fullscreen = true;
    EXPECT_TRUE(state._onKeyEvent(&f11));
    ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 5; }, 5s));
    test::spin(50ms);
    EXPECT_FALSE(host.fullscreen);
    EXPECT_FALSE(state.fullscreen());
    EXPECT_EQ(host.calls, (QStringList{"isFullscreen", "setFullscreen", "setFullscreen", "isFullscreen", "setFullscreen"}));
    // Outside full screen Escape is an ordinary key; its release too.
    EXPECT_TRUE(state._onKeyEvent(&esc));
    EXPECT_EQ(state.pressedKeys(), std::vector<QString>{"Escape"});
    EXPECT_TRUE(state._onKeyEvent(&escUp));
    EXPECT_TRUE(state.pressedKeys().empty());
}

TEST(SessionRules, WithoutAWindowHandlerTheFlagStillFollowsTheRequests) {
    SessionScreenState state;
    state.toggleFullscreen();
    ASSERT_TRUE(waitUntil([&] { return state.fullscreen(); }, 5s));
    state.toggleFullscreen();
    ASSERT_TRUE(waitUntil([&] { return !state.fullscreen(); }, 5s));
}

// ---- live sessions ----------------------------------------------------------------------------

namespace {

// Sessions in a 1000 x 800 video area.
class LiveSession : public test::LiveSessionTest {
protected:
    void TearDown() override {
        state.reset();
        test::spin(300ms);  // let the agent see the end of the session
    }

    SessionScreenState& open(std::optional<SessionInfo> info = std::nullopt, QString preset = {}) {
        return LiveSessionTest::open(QSizeF(1000, 800), std::move(info), std::move(preset));
    }
    bool receivedCount(size_t n) {
        return waitUntil([&] { return received().size() >= n; }, 10s);
    }
};

}  // namespace

TEST_F(LiveSession, ReachesControlAndSendsThePresetPickedBeforeOpen) {
    open(std::nullopt, QStringLiteral("smooth"));
    ASSERT_TRUE(controlling()) << statuses.join(" | ").toStdString();
    EXPECT_TRUE(state->controlOpen());
    EXPECT_TRUE(state->peerConnected());
    EXPECT_EQ(statuses.front(), "正在连接…");
    EXPECT_EQ(statuses.back(), "控制中");
    EXPECT_TRUE(statuses.contains("等待被控端应答…")) << statuses.join(" | ").toStdString();
    EXPECT_EQ(state->presetLabel(), "流畅 · 1080p 上限");
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(received().front().dump(),
              R"({"t":"video_config","preset":"smooth","fps":30,"maxWidth":1920,"maxHeight":1080,"bitrate":3000000,"minBitrate":1000000,"maxBitrate":6000000})");
    std::cout << "statuses: " << statuses.join(" → ").toStdString() << "\n";

    state->pickPreset(QStringLiteral("sharp"));  // during the session: sent at once
    ASSERT_TRUE(receivedCount(2));
    EXPECT_EQ(received()[1].dump(),
              R"({"t":"video_config","preset":"sharp","fps":60,"maxWidth":3840,"maxHeight":2160,"bitrate":12000000,"minBitrate":4000000,"maxBitrate":24000000})");
    EXPECT_EQ(state->presetLabel(), "超清 · 原画上限");
}

TEST_F(LiveSession, PointerAndKeysReachTheAgentAndHeldOnesAreReleasedAtTeardown) {
    open();
    ASSERT_TRUE(controlling());
    ASSERT_TRUE(receivedCount(1));  // video_config
    // The test picture is 1280 x 720 in a 1000 x 800 area: drawn 1000 x 562.5 at top 118.75.
    state->onPointerDown(QPointF(500, 118.75), Qt::RightButton);
    state->onPointerUp(QPointF(250, 10));
    auto ctrl = keyEvent(QEvent::KeyPress, Qt::Key_Control, 37, {}, Qt::ControlModifier);
    state->_onKeyEvent(&ctrl);
    state->onPointerDown(QPointF(1000, 900), Qt::LeftButton);
    state->disconnectSession();
    const bool all = receivedCount(10);
    const auto got = received();
    if (!all)
        for (const auto& m : got) std::cout << "received " << m.dump() << "\n";
    ASSERT_TRUE(all);
    const std::vector<std::string> expected = {
        R"({"t":"m","x":0.5,"y":0.0})",
        R"({"t":"b","b":2,"down":true})",
        R"({"t":"m","x":0.25,"y":0.0})",
        R"({"t":"b","b":2,"down":false})",
        R"({"t":"key","code":"ControlLeft","key":"Control","down":true,"repeat":false,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false})",
        R"({"t":"m","x":1.0,"y":1.0})",
        R"({"t":"b","b":0,"down":true})",
        R"({"t":"key","code":"ControlLeft","down":false,"repeat":false})",
        R"({"t":"b","b":0,"down":false})",
    };
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Numbers compare as numbers: the agent reads them as such.
        EXPECT_EQ(got[i + 1], Json::parse(expected[i])) << i << ": " << got[i + 1].dump();
    }
    EXPECT_TRUE(state->tornDown());
}

TEST_F(LiveSession, ClipboardTravelsBothWaysUnchanged) {
    open();
    ASSERT_TRUE(controlling());
    const std::string agentText = "被控端 第一行\n第二行 ✓";
    testbed->post("/test/agent/clipboard", Json{{"text", agentText}});
    state->requestClipboard();  // answered on the control channel
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text().toStdString() == agentText; }, 10s))
        << QGuiApplication::clipboard()->text().toStdString();

    const QString local = QStringLiteral("本机 第一行\n第二行 ✓");
    QGuiApplication::clipboard()->setText(local);
    state->sendClipboard();
    ASSERT_TRUE(receivedCount(3));
    auto got = received();
    EXPECT_EQ(got[1], Json({{"t", "clipboard_get"}}));
    EXPECT_EQ(got[2], Json({{"t", "clipboard"}, {"text", local.toStdString()}}));
    EXPECT_EQ(testbed->get("/test/state")["agent"].value("clipboard", ""), local.toStdString());

    const std::string remote = "远端\r\n两行 ü";
    testbed->post("/test/agent/control", Json{{"text", Json{{"type", "clipboard"}, {"text", remote}}.dump()}});
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text().toStdString() == remote; }, 10s));
    testbed->post("/test/agent/control", Json{{"text", R"({"t":"clipboard","text":"no"})"}});
    testbed->post("/test/agent/control", Json{{"text", R"({"type":"clipboard","text":null})"}});
    testbed->post("/test/agent/control", Json{{"text", "not json"}});
    testbed->post("/test/agent/signal", Json{{"type", "clipboard"}, {"text", 5}});
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "5"; }, 10s));
    EXPECT_EQ(state->statusText(), "控制中");
}

TEST_F(LiveSession, ByeAndASignallingDropOnlyChangeTheStatus) {
    open();
    ASSERT_TRUE(controlling());
    testbed->post("/test/agent/signal", Json{{"type", "bye"}});
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "会话结束"; }, 10s));
    EXPECT_TRUE(state->controlOpen());
    EXPECT_FALSE(state->tornDown());
    testbed->post("/test/agent/signal", Json{{"type", "agent_ready"}});
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "已连接被控端"; }, 10s));

    testbed->post("/test/server/drop", Json::object());
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "信令已断开"; }, 10s));
    // The picture keeps coming and the control channel keeps working.
    const auto frames = testbed->get("/test/state")["agent"].value("frames_sent", 0);
    test::spin(1s);
    EXPECT_GT(testbed->get("/test/state")["agent"].value("frames_sent", 0), frames);
    state->requestClipboard();
    ASSERT_TRUE(waitUntil([&] { return !received().empty() && received().back() == Json({{"t", "clipboard_get"}}); }, 10s));

    // After "断开" nothing changes the status any more.
    state->disconnectSession();
    const QString last = state->statusText();
    test::spin(1s);
    EXPECT_EQ(state->statusText(), last);
}

TEST_F(LiveSession, UnreachableSignallingShowsTheErrorAndSendsNoOffer) {
    const int offers = testbed->get("/test/state")["agent"].value("offers", 0);
    const SessionInfo info = SessionInfo::fromJson(
        Json{{"session_id", "s-unreachable"}, {"signal_url", "/api/signal/s-unreachable"}, {"ice_servers", Json::array()}},
        QStringLiteral("http://127.0.0.1:1"));
    open(info);
    ASSERT_TRUE(waitUntil([&] { return state->statusText().startsWith("信令连接失败："); }, 10s));
    EXPECT_GT(state->statusText().size(), QStringLiteral("信令连接失败：").size());
    std::cout << "status: " << state->statusText().toStdString() << "\n";
    test::spin(500ms);
    EXPECT_EQ(testbed->get("/test/state")["agent"].value("offers", 0), offers);
    EXPECT_FALSE(state->statusText() == "等待被控端应答…");
}

// The whole application: "连接" opens the session page, "断开" brings the connect screen back
// with the user's input in place and the button ready.
TEST_F(LiveSession, DisconnectReturnsToAReadyConnectScreen) {
    QQmlEngine engine;
    Application::prepare(engine);
    QQmlComponent component(&engine, Application::rootUrl());
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(root) << component.errorString().toStdString();
    QQuickWindow window;
    window.resize(1280, 800);
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(1280, 800));
    window.show();

    auto item = [&](const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); };
    item("serverField")->setProperty("text", testbed->server);
    item("deviceCodeField")->setProperty("text", testbed->code);
    item("passwordField")->setProperty("text", testbed->password);
    QMetaObject::invokeMethod(item("connectButton"), "clicked");

    QQuickItem* page = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (page = item("sessionScreen")) != nullptr; }, 20s));
    auto* session = page->property("sessionState").value<SessionScreenState*>();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->deviceCode(), testbed->code);
    ASSERT_TRUE(waitUntil([&] { return session->statusText() == "控制中"; }, 30s)) << session->statusText().toStdString();
    EXPECT_FALSE(item("connectButton")->isEnabled());  // busy while the page is open

    QPointer<SessionScreenState> gone(session);
    QMetaObject::invokeMethod(item("disconnectButton"), "clicked");
    ASSERT_TRUE(waitUntil([&] { return !gone && !item("sessionScreen"); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return item("connectButton")->isEnabled(); }, 5s));
    EXPECT_EQ(item("connectButton")->property("text").toString(), "连接");
    EXPECT_EQ(item("serverField")->property("text").toString(), testbed->server);
    EXPECT_EQ(item("deviceCodeField")->property("text").toString(), testbed->code);
    EXPECT_EQ(item("passwordField")->property("text").toString(), testbed->password);
}

// The agent goes away without a word: the connection's own states reach the status.
TEST_F(LiveSession, ALostAgentShowsTheInterruptionAndThenTheFailure) {
    open();
    ASSERT_TRUE(controlling());
    testbed->post("/test/agent/restart", Json::object());  // the old agent is killed
    ASSERT_TRUE(waitUntil([&] { return statuses.contains("网络中断，重连中…"); }, 30s))
        << statuses.join(" | ").toStdString();
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "连接失败，请重试"; }, 90s))
        << statuses.join(" | ").toStdString();
    EXPECT_FALSE(state->peerConnected());
    std::cout << "statuses: " << statuses.join(" → ").toStdString() << "\n";
}
