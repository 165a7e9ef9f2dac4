// The session page, loaded as the application loads it (offscreen): what it shows before the
// control channel opens, and that its controls are wired to the state.
#include "main.h"
#include "models/session_handle.h"
#include "input/remote_scroll_listener.h"
#include "screens/session_screen.h"
#include "support/async.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;

namespace {

template <typename T = QQuickItem>
T* child(QObject* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

struct Page {
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> page;
    SessionHandle handle{SessionInfo::fromJson(Json{{"session_id", "s1"}, {"signal_url", "/api/signal/s1"}},
                                               QStringLiteral("http://127.0.0.1:1"))};

    Page() {
        Application::prepare(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Korvalen/screens/SessionScreen.qml")));
        QObject* object = component.createWithInitialProperties(
            {{QStringLiteral("session"), QVariant::fromValue<QObject*>(&handle)},
             {QStringLiteral("deviceCode"), QStringLiteral("123456789")}});
        EXPECT_TRUE(object) << component.errorString().toStdString();
        page.reset(qobject_cast<QQuickItem*>(object));
        window.resize(1000, 700);
        page->setParentItem(window.contentItem());
        page->setSize(QSizeF(1000, 700));
        window.show();
        window.requestActivate();
    }
    ~Page() { page.reset(); }
    SessionScreenState* state() const { return page->property("sessionState").value<SessionScreenState*>(); }
};

}  // namespace

TEST(SessionView, WhileConnectingShowsTheStatusAndDisablesTheClipboard) {
    Page p;
    ASSERT_TRUE(p.page);
    auto* state = p.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(child(p.page.get(), "statusPillText")->property("text").toString(), "正在连接… · 123456789");
    EXPECT_TRUE(child(p.page.get(), "statusOverlay")->isVisible());
    EXPECT_EQ(child(p.page.get(), "statusOverlayText")->property("text").toString(), "正在连接…");
    EXPECT_EQ(child(p.page.get(), "statusDot")->property("color").value<QColor>().alpha(), 0);
    EXPECT_FALSE(child(p.page.get(), "clipboardGetButton")->isEnabled());
    EXPECT_FALSE(child(p.page.get(), "clipboardSendButton")->isEnabled());
    EXPECT_TRUE(child(p.page.get(), "disconnectButton")->isEnabled());
    EXPECT_EQ(child(p.page.get(), "qualityLabel")->property("text").toString(), "清晰 · 2K 上限");
    EXPECT_EQ(child(p.page.get(), "fullscreenButton")->property("tip").toString(), "全屏");
    EXPECT_EQ(state->viewSize(), QSizeF(1000, 700));
    EXPECT_EQ(state->focusNode(), child(p.page.get(), "remote-surface"));

    state->pickPreset(QStringLiteral("sharp"));
    EXPECT_EQ(child(p.page.get(), "qualityLabel")->property("text").toString(), "超清 · 原画上限");
    state->toggleFullscreen();  // no host handler: the flag follows the request
    ASSERT_TRUE(test::waitUntil([&] { return state->fullscreen(); }, 5s));
    EXPECT_EQ(child(p.page.get(), "fullscreenButton")->property("tip").toString(), "退出全屏");
    p.page->setSize(QSizeF(800, 600));
    EXPECT_EQ(state->viewSize(), QSizeF(800, 600));
}

TEST(SessionView, DisconnectTearsDownAndAsksToClose) {
    Page p;
    auto* state = p.state();
    ASSERT_TRUE(state);
    bool closeAsked = false;
    QObject::connect(state, &SessionScreenState::closeRequested, [&] { closeAsked = true; });
    QMetaObject::invokeMethod(child(p.page.get(), "disconnectButton"), "clicked");
    EXPECT_TRUE(closeAsked);
    EXPECT_TRUE(state->tornDown());
}

TEST(SessionView, AWheelNotchOverThePictureBecomesOneScroll) {
    Page p;
    auto* state = p.state();
    ASSERT_TRUE(state);
    auto* listener = p.page->findChild<RemoteScrollListener*>(QStringLiteral("scrollListener"));
    ASSERT_TRUE(listener);
    std::vector<QPointF> scrolls;
    QMetaObject::Connection c = QObject::connect(listener, &RemoteScrollListener::scroll,
                                                 [&](qreal dx, qreal dy) { scrolls.emplace_back(dx, dy); });
    const QPointF at(300, 400);
    QWheelEvent wheel(at, p.window.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&p.window, &wheel);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0], QPointF(0, 60));
    QObject::disconnect(c);
}

TEST(SessionView, TheQualityMenuMarksTheCurrentPresetAndPicksOnTrigger) {
    Page p;
    auto* state = p.state();
    ASSERT_TRUE(state);
    auto* menu = p.page->findChild<QObject*>(QStringLiteral("qualityMenu"));
    ASSERT_TRUE(menu);
    QMetaObject::invokeMethod(menu, "open");
    ASSERT_EQ(menu->property("count").toInt(), 3);
    auto item = [&](int index) {
        QQuickItem* found = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, found), Q_ARG(int, index));
        return found;
    };
    auto* sharp = item(0);  // table order
    auto* balanced = item(1);
    auto* smooth = item(2);
    ASSERT_TRUE(sharp && balanced && smooth);
    EXPECT_EQ(sharp->property("text").toString(), "超清 · 原画上限");
    EXPECT_EQ(smooth->property("text").toString(), "流畅 · 1080p 上限");
    EXPECT_TRUE(balanced->property("checked").toBool());
    EXPECT_FALSE(smooth->property("checked").toBool());
    // Choosing the current item keeps it marked; choosing another moves the mark.
    QMetaObject::invokeMethod(balanced, "toggle");
    QMetaObject::invokeMethod(balanced, "triggered");
    EXPECT_TRUE(balanced->property("checked").toBool());
    QMetaObject::invokeMethod(smooth, "toggle");
    QMetaObject::invokeMethod(smooth, "triggered");
    EXPECT_EQ(state->presetKey(), "smooth");
    EXPECT_TRUE(smooth->property("checked").toBool());
    EXPECT_FALSE(balanced->property("checked").toBool());
    EXPECT_EQ(child(p.page.get(), "qualityLabel")->property("text").toString(), "流畅 · 1080p 上限");
}
