// The session screen's state driven directly: the local rules without a peer, and whole sessions
// against the real test server and agent (run inside a loopback-only network namespace).
#include "main.h"
#include "screens/session_screen.h"
#include "platform/method_channel.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "support/async.h"
#include "support/live_session.h"
#include "support/testbed_runner.h"
#include "webrtc/peer_connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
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

// A state with its input surface, fed the way the page feeds it: key events sent to the
// surface, pointer gestures as the surface's typed events.
struct SurfaceAndState {
    RemoteSurface surface;
    SessionScreenState state;
    SurfaceAndState() { state.setFocusNode(&surface); }
    bool key(QKeyEvent& event) {
        event.setAccepted(false);
        QCoreApplication::sendEvent(&surface, &event);
        return event.isAccepted();
    }
};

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
    SurfaceAndState s;
    SessionScreenState& state = s.state;
    auto aDown = keyEvent(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"));
    auto aRepeatUp = keyEvent(QEvent::KeyRelease, Qt::Key_A, 38, QStringLiteral("a"), Qt::NoModifier, true);
    auto aRepeat = keyEvent(QEvent::KeyPress, Qt::Key_A, 38, QStringLiteral("a"), Qt::NoModifier, true);
    auto ctrlDown = keyEvent(QEvent::KeyPress, Qt::Key_Control, 37, {}, Qt::ControlModifier);
    auto kp1Down = keyEvent(QEvent::KeyPress, Qt::Key_1, 87, QStringLiteral("1"), Qt::KeypadModifier);
    auto tab = keyEvent(QEvent::KeyPress, Qt::Key_Tab, 23, QStringLiteral("\t"));
    auto aUp = keyEvent(QEvent::KeyRelease, Qt::Key_A, 38, QStringLiteral("a"));
    EXPECT_TRUE(s.key(aDown));
    EXPECT_TRUE(s.key(aRepeatUp));
    EXPECT_TRUE(s.key(aRepeat));
    EXPECT_TRUE(s.key(ctrlDown));
    EXPECT_TRUE(s.key(kp1Down));
    EXPECT_TRUE(s.key(tab));
    EXPECT_EQ(state.pressedKeys(), (std::vector<QString>{"KeyA", "ControlLeft", "1", "Tab"}));
    EXPECT_TRUE(s.key(aUp));
    EXPECT_EQ(state.pressedKeys(), (std::vector<QString>{"ControlLeft", "1", "Tab"}));

    emit s.surface.pointerPressed(QPointF(10, 10), Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(state.pressedButtons(), std::vector<int>{0});
    emit s.surface.focusLost();
    EXPECT_TRUE(state.pressedKeys().empty());
    EXPECT_TRUE(state.pressedButtons().empty());

    emit s.surface.pointerPressed(QPointF(10, 10), Qt::BackButton);  // not forwarded
    EXPECT_TRUE(state.pressedButtons().empty());
    emit s.surface.pointerPressed(QPointF(10, 10), Qt::MiddleButton);
    emit s.surface.pointerReleased(QPointF(10, 10));
    EXPECT_TRUE(state.pressedButtons().empty());
    emit s.surface.pointerPressed(QPointF(10, 10), Qt::RightButton);
    emit s.surface.pointerCanceled();
    EXPECT_TRUE(state.pressedButtons().empty());
}

TEST(SessionRules, F11AndEscapeActOnTheWindowAndAreNotRecorded) {
    WindowHost host;
    test::spin(50ms);  // an earlier test's page leaving full screen on its way out
    host.calls.clear();
    SurfaceAndState s;
    SessionScreenState& state = s.state;
    auto f11 = keyEvent(QEvent::KeyPress, Qt::Key_F11, 95);
    auto esc = keyEvent(QEvent::KeyPress, Qt::Key_Escape, 9);
    auto escUp = keyEvent(QEvent::KeyRelease, Qt::Key_Escape, 9);
    EXPECT_TRUE(s.key(f11));
    ASSERT_TRUE(waitUntil([&] { return state.fullscreen(); }, 5s));
    EXPECT_TRUE(host.fullscreen);
    EXPECT_TRUE(state.pressedKeys().empty());
    EXPECT_TRUE(s.key(esc));
    ASSERT_TRUE(waitUntil([&] { return !state.fullscreen(); }, 5s));
    EXPECT_FALSE(host.fullscreen);
    EXPECT_TRUE(state.pressedKeys().empty());
    // The window left full screen by other means: F11 asks the window first.
    host.fullscreen = true;
    EXPECT_TRUE(s.key(f11));
    ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 5; }, 5s)) << host.calls.join(",").toStdString();
    test::spin(50ms);
    EXPECT_FALSE(host.fullscreen);
    EXPECT_FALSE(state.fullscreen());
    EXPECT_EQ(host.calls, (QStringList{"isFullscreen", "setFullscreen", "setFullscreen", "isFullscreen", "setFullscreen"}));
    // Outside full screen Escape is an ordinary key; its release too.
    EXPECT_TRUE(s.key(esc));
    EXPECT_EQ(state.pressedKeys(), std::vector<QString>{"Escape"});
    EXPECT_TRUE(s.key(escUp));
    EXPECT_TRUE(state.pressedKeys().empty());
}

TEST(SessionRules, LeavingTheSessionLeavesFullScreen) {
    WindowHost host;
    auto state = std::make_unique<SessionScreenState>();
    state->toggleFullscreen();
    ASSERT_TRUE(waitUntil([&] { return state->fullscreen(); }, 5s));
    ASSERT_TRUE(host.fullscreen);
    state->disconnectSession();
    state.reset();  // the page is gone before the window answers
    ASSERT_TRUE(waitUntil([&] { return !host.fullscreen; }, 5s));
    EXPECT_EQ(host.calls.back(), "setFullscreen");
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
    emit surface.pointerPressed(QPointF(500, 118.75), Qt::RightButton);
    emit surface.pointerReleased(QPointF(250, 10));
    auto ctrl = keyEvent(QEvent::KeyPress, Qt::Key_Control, 37, {}, Qt::ControlModifier);
    QCoreApplication::sendEvent(&surface, &ctrl);
    emit surface.pointerPressed(QPointF(1000, 900), Qt::LeftButton);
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

// Hover P, click at Q, back to P: the last move sent was to Q, so P goes out again; a hover
// re-delivered at an unchanged position does not.
TEST_F(LiveSession, AHoverBackToAnEarlierPointIsSent) {
    open();
    ASSERT_TRUE(controlling());
    ASSERT_TRUE(receivedCount(1));  // video_config
    const QPointF p(250, 400), q(750, 400);  // x 0.25 and 0.75 of the 1280 x 720 picture, y 0.5
    emit surface.pointerHovered(p);
    test::spin(20ms);
    emit surface.pointerHovered(p);
    test::spin(20ms);
    emit surface.pointerPressed(q, Qt::LeftButton);
    emit surface.pointerReleased(q);
    test::spin(20ms);
    emit surface.pointerHovered(p);
    ASSERT_TRUE(receivedCount(7));
    test::spin(200ms);
    const auto got = received();
    const std::vector<Json> expected = {
        Json::parse(R"({"t":"m","x":0.25,"y":0.5})"), Json::parse(R"({"t":"m","x":0.75,"y":0.5})"),
        Json::parse(R"({"t":"b","b":0,"down":true})"), Json::parse(R"({"t":"m","x":0.75,"y":0.5})"),
        Json::parse(R"({"t":"b","b":0,"down":false})"), Json::parse(R"({"t":"m","x":0.25,"y":0.5})"),
    };
    EXPECT_EQ(std::vector<Json>(got.begin() + 1, got.end()), expected);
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

// Only text/plain goes out, and only what one message of the agent's size (65536 bytes in its
// SDP) can carry; the rest is not sent and the user is told.
TEST_F(LiveSession, ClipboardSendsOnlyPlainTextThatFitsOneMessage) {
    open();
    ASSERT_TRUE(controlling());
    ASSERT_TRUE(receivedCount(1));  // video_config
    const qsizetype envelope = ControlMessages::encode(ControlMessages::clipboard(QString())).toUtf8().size();
    auto setClipboard = [](auto fill) {
        auto* data = new QMimeData;
        fill(*data);
        QGuiApplication::clipboard()->setMimeData(data);
    };
    struct Case { const char* what; std::function<void(QMimeData&)> fill; bool sent; };
    const QString fits(65536 - envelope, QLatin1Char('a'));
    // Three bytes a character in UTF-8: one more character than fits.
    const QString tooLong = QString(65536 / 3, QChar(0x6587));
    const Case cases[] = {
        {"files", [](QMimeData& d) { d.setUrls({QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/b.txt")}); }, false},
        {"a link", [](QMimeData& d) { d.setUrls({QUrl("https://example.org/x")}); }, false},
        {"an image only", [](QMimeData& d) { d.setData("image/png", QByteArray(8, '\x89')); }, false},
        {"too long by one byte", [&](QMimeData& d) { d.setText(fits + "a"); }, false},
        {"too long in UTF-8", [&](QMimeData& d) { d.setText(tooLong); }, false},
        {"exactly one message", [&](QMimeData& d) { d.setText(fits); }, true},
        {"text beside files", [](QMimeData& d) { d.setUrls({QUrl::fromLocalFile("/tmp/a.txt")}); d.setText("名字"); }, true},
    };
    size_t count = received().size();
    for (const Case& c : cases) {
        setClipboard(c.fill);
        const QString text = QGuiApplication::clipboard()->mimeData()->hasFormat("text/plain")
                                 ? QGuiApplication::clipboard()->text() : QString();
        state->sendClipboard();
        state->requestClipboard();  // a marker behind it
        ASSERT_TRUE(receivedCount(count + (c.sent ? 2 : 1))) << c.what;
        test::spin(100ms);
        const auto got = received();
        ASSERT_EQ(got.size(), count + (c.sent ? 2 : 1)) << c.what;
        if (c.sent) EXPECT_EQ(got[count], Json({{"t", "clipboard"}, {"text", text.toStdString()}})) << c.what;
        EXPECT_EQ(got.back(), Json({{"t", "clipboard_get"}})) << c.what;
        count = got.size();
        const bool tooLarge = !c.sent && !text.isEmpty();
        EXPECT_EQ(state->notice(), tooLarge ? QStringLiteral("剪贴板文字超过 64 KB，未发送") : QString()) << c.what;
        if (tooLarge) ASSERT_TRUE(waitUntil([&] { return state->notice().isEmpty(); }, 6s)) << "the notice stays";
    }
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
    // The control channel has closed with it: the view shows the overlay and the ring again.
    EXPECT_FALSE(state->controlOpen());
    std::cout << "statuses: " << statuses.join(" → ").toStdString() << "\n";
}
