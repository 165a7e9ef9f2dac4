// The session page, loaded as the application loads it (offscreen): what it shows before the
// control channel opens, that its controls are wired to the state, that its icons come from the
// application's resources, and that nothing that lands on a panel reaches the input surface.
#include "main.h"
#include "models/session_handle.h"
#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "support/async.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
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

// The page in a window, under an item that carries the application's theme as its root does.
struct Page {
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> themed;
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
        QQmlComponent theme(&engine);
        theme.setData(R"(
            import QtQuick
            import QtQuick.Controls.Material
            Item { Material.theme: Material.Dark; Material.accent: "#3FB26F" })", QUrl(QStringLiteral("qrc:/theme.qml")));
        themed.reset(qobject_cast<QQuickItem*>(theme.create()));
        EXPECT_TRUE(themed) << theme.errorString().toStdString();
        themed->setParentItem(window.contentItem());
        window.resize(1000, 700);
        page->setParentItem(themed.get());
        page->setSize(QSizeF(1000, 700));
        window.show();
        window.requestActivate();
    }
    ~Page() { page.reset(); }
    SessionScreenState* state() const { return page->property("sessionState").value<SessionScreenState*>(); }
    QQuickItem* item(const char* name) const { return child(page.get(), name); }
    // The centre of a named item, in window coordinates.
    QPointF centreOf(const char* name) const {
        QQuickItem* found = item(name);
        return found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    }
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, at, window.mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
    }
    void click(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        mouse(QEvent::MouseMove, at, Qt::NoButton, {});
        mouse(QEvent::MouseButtonPress, at, button, button);
        mouse(QEvent::MouseButtonRelease, at, button, {});
    }
    void wheel(QPointF at) {
        QWheelEvent event(at, window.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&window, &event);
    }
};

// Every typed event of the page's input surface, counted.
struct SurfaceSpy {
    int presses = 0, moves = 0, releases = 0, hovers = 0, scrolls = 0;
    explicit SurfaceSpy(RemoteSurface* surface) {
        QObject::connect(surface, &RemoteSurface::pointerPressed, [this] { ++presses; });
        QObject::connect(surface, &RemoteSurface::pointerMoved, [this] { ++moves; });
        QObject::connect(surface, &RemoteSurface::pointerReleased, [this] { ++releases; });
        QObject::connect(surface, &RemoteSurface::pointerHovered, [this] { ++hovers; });
        QObject::connect(surface, &RemoteSurface::scrolled, [this] { ++scrolls; });
    }
    int total() const { return presses + moves + releases + hovers + scrolls; }
    void reset() { presses = moves = releases = hovers = scrolls = 0; }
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
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->focusNode()->hasActiveFocus(); }));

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

// What lands on a panel stays with it: the pill, the toolbar's padding, its gaps and its disabled
// buttons, the overlay. Clicks with every button, hovering and a wheel notch over each reach the
// input surface not at all; the same over the picture do.
TEST(SessionView, NothingThatLandsOnAPanelReachesTheSurface) {
    Page p;
    ASSERT_TRUE(p.state());
    auto* surface = p.state()->focusNode();
    ASSERT_TRUE(surface);
    SurfaceSpy spy(surface);
    QQuickItem* toolbar = p.item("toolbar");
    QQuickItem* getButton = p.item("clipboardGetButton");
    QQuickItem* sendButton = p.item("clipboardSendButton");
    ASSERT_FALSE(getButton->isEnabled());
    const QPointF toolbarCorner = toolbar->mapToScene(QPointF(2, 2));
    const QPointF gap = sendButton->mapToScene(QPointF(-1, sendButton->height() / 2));
    ASSERT_GT(gap.x(), getButton->mapToScene(QPointF(getButton->width(), 0)).x()) << "no gap between the buttons";
    const struct { const char* where; QPointF at; } spots[] = {
        {"status pill", p.centreOf("statusPill")},
        {"status pill text", p.centreOf("statusPillText")},
        {"toolbar padding", toolbarCorner},
        {"gap between buttons", gap},
        {"disabled clipboard button", p.centreOf("clipboardGetButton")},
        {"disabled send button", p.centreOf("clipboardSendButton")},
        {"status overlay", p.centreOf("statusOverlay")},
    };
    for (const auto& spot : spots) {
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) p.click(spot.at, button);
        p.mouse(QEvent::MouseMove, spot.at + QPointF(1, 0), Qt::NoButton, {});
        p.wheel(spot.at);
        EXPECT_EQ(spy.total(), 0) << spot.where << ": " << spy.presses << " presses, " << spy.hovers
                                  << " hovers, " << spy.scrolls << " scrolls";
        spy.reset();
    }
    // The pill's clicks are its own.
    QSignalSpy pillClicks(p.item("statusPill"), SIGNAL(clicked()));
    p.click(p.centreOf("statusPill"));
    EXPECT_EQ(pillClicks.size(), 1);
    EXPECT_EQ(spy.total(), 0);
    // The picture itself takes all of it.
    const QPointF picture(300, 500);
    p.click(picture);
    p.mouse(QEvent::MouseMove, picture + QPointF(5, 5), Qt::NoButton, {});
    p.wheel(picture);
    EXPECT_EQ(spy.presses, 1);
    EXPECT_EQ(spy.releases, 1);
    EXPECT_GE(spy.hovers, 1);
    EXPECT_EQ(spy.scrolls, 1);
}

// The quality menu open: the click that closes it, elsewhere on the page, is the menu's.
TEST(SessionView, TheClickThatClosesTheQualityMenuIsNotSent) {
    Page p;
    ASSERT_TRUE(p.state());
    SurfaceSpy spy(p.state()->focusNode());
    auto* menu = p.page->findChild<QObject*>(QStringLiteral("qualityMenu"));
    p.click(p.centreOf("qualityButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
    spy.reset();
    const QPointF picture(300, 500);
    p.mouse(QEvent::MouseMove, picture, Qt::NoButton, {});
    p.wheel(picture);
    EXPECT_EQ(spy.total(), 0) << spy.hovers << " hovers, " << spy.scrolls << " scrolls beside the open menu";
    p.click(picture, Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }));
    // Afterwards the pointer is over the picture again: hovers, but no press and no release.
    EXPECT_EQ(spy.presses + spy.releases + spy.scrolls, 0) << spy.presses << " presses";
    EXPECT_TRUE(p.state()->focusNode()->hasActiveFocus());
    EXPECT_EQ(p.state()->presetKey(), "balanced");
}

// Every icon of the toolbar comes from the application's own resources and is drawn.
TEST(SessionView, ToolbarIconsLoadFromTheResources) {
    Page p;
    ASSERT_TRUE(p.state());
    auto check = [&](const char* name) {
        QQuickItem* icon = p.item(name);
        ASSERT_TRUE(icon) << name;
        const QUrl source = icon->property("source").toUrl();
        EXPECT_EQ(source.scheme(), "qrc") << name << " " << source.toString().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return icon->property("status").toInt() != 2; }));  // Loading
        EXPECT_EQ(icon->property("status").toInt(), 1) << name << " did not load: " << source.toString().toStdString();  // Ready
        EXPECT_EQ(icon->property("sourceSize").toSize(), QSize(20, 20)) << name;
    };
    for (const char* name : {"qualityIcon", "clipboardGetButtonIcon", "clipboardSendButtonIcon",
                             "fullscreenButtonIcon", "disconnectButtonIcon"})
        check(name);
    // Dimmed while disabled, whole while enabled.
    EXPECT_LT(p.item("clipboardGetButtonIcon")->opacity(), 0.5);
    EXPECT_EQ(p.item("disconnectButtonIcon")->opacity(), 1.0);
    // The exit icon of full screen, too.
    const QUrl before = p.item("fullscreenButtonIcon")->property("source").toUrl();
    p.state()->toggleFullscreen();
    ASSERT_TRUE(test::waitUntil([&] { return p.state()->fullscreen(); }, 5s));
    EXPECT_NE(p.item("fullscreenButtonIcon")->property("source").toUrl(), before);
    check("fullscreenButtonIcon");
}

TEST(SessionView, TheQualityMenuMarksTheCurrentPresetAndPicksOnTrigger) {
    Page p;
    auto* state = p.state();
    ASSERT_TRUE(state);
    auto* menu = p.page->findChild<QObject*>(QStringLiteral("qualityMenu"));
    ASSERT_TRUE(menu);
    QMetaObject::invokeMethod(menu, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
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
    // Whole labels: every item and its label as wide as they want to be.
    for (QQuickItem* i : {sharp, balanced, smooth}) {
        auto* label = i->property("contentItem").value<QQuickItem*>();
        EXPECT_GE(i->width(), i->implicitWidth()) << i->property("text").toString().toStdString();
        EXPECT_GE(label->width() + 0.5, label->implicitWidth()) << i->property("text").toString().toStdString();
    }
    // The application's dark theme and green accent reach the pop-up.
    auto* background = menu->property("background").value<QQuickItem*>();
    ASSERT_TRUE(background);
    EXPECT_LT(background->property("color").value<QColor>().lightnessF(), 0.35);
    EXPECT_GT(sharp->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>().lightnessF(), 0.7);
    // One mark, a round one in the accent colour, on the current item only.
    auto mark = [](QQuickItem* i) { return i->property("indicator").value<QQuickItem*>(); };
    auto markColour = [&](QQuickItem* i) {
        return mark(i)->property("border").value<QObject*>()->property("color").value<QColor>();
    };
    EXPECT_EQ(markColour(balanced), QColor("#3FB26F"));
    EXPECT_NE(markColour(sharp), QColor("#3FB26F"));
    EXPECT_EQ(mark(balanced)->property("radius").toReal(), mark(balanced)->width() / 2);
    auto marked = [&] {
        std::vector<bool> m;
        for (QQuickItem* i : {sharp, balanced, smooth}) m.push_back(i->property("checked").toBool());
        return m;
    };
    EXPECT_EQ(marked(), (std::vector<bool>{false, true, false}));
    // Choosing the current item keeps it marked; choosing another moves the mark.
    QMetaObject::invokeMethod(balanced, "toggle");
    QMetaObject::invokeMethod(balanced, "triggered");
    EXPECT_EQ(marked(), (std::vector<bool>{false, true, false}));
    QMetaObject::invokeMethod(smooth, "toggle");
    QMetaObject::invokeMethod(smooth, "triggered");
    EXPECT_EQ(state->presetKey(), "smooth");
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(child(p.page.get(), "qualityLabel")->property("text").toString(), "流畅 · 1080p 上限");
}
