// The input surface: wheel and trackpad input to scroll deltas as a table, and real events
// through a Qt Quick window to the surface's typed events.
#include "input/remote_surface.h"
#include "services/control_messages.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace korvalen;

namespace {

std::string wheelText(std::optional<QPointF> delta) {
    return delta ? ControlMessages::encode(ControlMessages::wheel(delta->x(), delta->y())).toStdString()
                 : "none";
}

}  // namespace

TEST(ScrollDelta, WheelNotchesAndTrackpadPans) {
    const qreal notch = 60;  // 3 lines of 20 px
    struct Case { QPoint angle; QPoint pixel; Qt::ScrollPhase phase; const char* expected; };
    const Case cases[] = {
        // Mouse wheel: angleDelta only, 120 per notch, positive = away from the user = up.
        {{0, -120}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":0.0,"dy":60.0})"},
        {{0, 120}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":0.0,"dy":-60.0})"},
        {{0, -240}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":0.0,"dy":120.0})"},
        {{120, 0}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":-60.0,"dy":0.0})"},
        {{-120, 0}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":60.0,"dy":0.0})"},
        {{0, -15}, {}, Qt::NoScrollPhase, R"({"t":"wheel","dx":0.0,"dy":7.5})"},  // high-resolution wheel
        {{}, {}, Qt::NoScrollPhase, "none"},
        // Trackpad: pixelDelta is the content movement; scrolling is the opposite.
        {{24, -96}, {3, -12}, Qt::ScrollUpdate, R"({"t":"wheel","dx":-3.0,"dy":12.0})"},
        {{0, 40}, {0, 5}, Qt::ScrollBegin, R"({"t":"wheel","dx":0.0,"dy":-5.0})"},
        {{0, -8}, {0, -1}, Qt::ScrollEnd, R"({"t":"wheel","dx":0.0,"dy":1.0})"},
        {{}, {}, Qt::ScrollBegin, "none"},
        {{}, {}, Qt::ScrollEnd, "none"},
        {{0, -240}, {0, -30}, Qt::ScrollMomentum, "none"},  // the platform's inertia
        // A precise device that reports no phases.
        {{0, 32}, {0, 4}, Qt::NoScrollPhase, R"({"t":"wheel","dx":0.0,"dy":-4.0})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wheelText(scrollDeltaFromWheel(c.angle, c.pixel, c.phase, notch)), c.expected)
            << "angle " << c.angle.x() << "," << c.angle.y() << " pixel " << c.pixel.x() << ","
            << c.pixel.y() << " phase " << c.phase;
}

namespace {

// A 400 x 200 window: the surface on the left half, a plain item on the right that takes the
// focus away. Every typed event of the surface is written down as one line.
class SurfaceScene : public ::testing::Test {
protected:
    void SetUp() override {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Korvalen
            Item {
                width: 400; height: 200
                RemoteSurface { objectName: "surface"; width: 200; height: 200; focus: true }
                Item { objectName: "elsewhere"; x: 200; width: 200; height: 200 }
            })", QUrl(QStringLiteral("qrc:/scene.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        surface = root->findChild<RemoteSurface*>(QStringLiteral("surface"));
        ASSERT_TRUE(surface);
        root->setParentItem(window.contentItem());
        window.resize(400, 200);
        window.show();
        window.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        auto point = [](QPointF p) { return std::to_string(int(p.x())) + "," + std::to_string(int(p.y())); };
        QObject::connect(surface, &RemoteSurface::pointerPressed, [this, point](QPointF p, Qt::MouseButtons b) {
            events.push_back("press " + point(p) + " mask " + std::to_string(b.toInt()));
        });
        QObject::connect(surface, &RemoteSurface::pointerMoved, [this, point](QPointF p) { events.push_back("move " + point(p)); });
        QObject::connect(surface, &RemoteSurface::pointerReleased, [this, point](QPointF p) { events.push_back("release " + point(p)); });
        QObject::connect(surface, &RemoteSurface::pointerHovered, [this, point](QPointF p) { events.push_back("hover " + point(p)); });
        QObject::connect(surface, &RemoteSurface::pointerCanceled, [this] { events.push_back("cancel"); });
        QObject::connect(surface, &RemoteSurface::scrolled, [this](qreal dx, qreal dy) {
            events.push_back("scroll " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
        });
        QObject::connect(surface, &RemoteSurface::focusLost, [this] { events.push_back("focus lost"); });
        QObject::connect(surface, &RemoteSurface::key, [this](const RemoteKey& k) {
            const char* kind = k.kind == RemoteKey::Kind::Down ? "down" : k.kind == RemoteKey::Kind::Up ? "up" : "repeat";
            events.push_back(std::string("key ") + kind + " " + k.code.toStdString() + " '" + k.label.toStdString() +
                             "'" + (k.modifiers.shift ? " shift" : "") + (k.f11 ? " f11" : "") + (k.escape ? " escape" : ""));
        });
    }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, at, window.mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
    }
    void wheel(QPointF at, QPoint pixel, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent event(at, window.mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(&window, &event);
    }
    // A key as X11 delivers it (the XKB keycode is evdev + 8); whether the window took it.
    bool key(QEvent::Type type, int key, quint32 scan, const QString& text = {},
             Qt::KeyboardModifiers mods = Qt::NoModifier, bool autoRepeat = false) {
        QKeyEvent event(type, key, mods, scan, 0, 0, text, autoRepeat);
        QCoreApplication::sendEvent(&window, &event);
        return event.isAccepted();
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }

    // Declared first, so it outlives the items: the surface says "focus lost" while it is destroyed.
    std::vector<std::string> events;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    RemoteSurface* surface = nullptr;
};

using Events = std::vector<std::string>;

}  // namespace

TEST_F(SurfaceScene, AGestureRunsFromItsFirstButtonToItsLastRelease) {
    const auto press = QEvent::MouseButtonPress;
    const auto release = QEvent::MouseButtonRelease;
    const auto move = QEvent::MouseMove;
    mouse(move, {40, 40}, Qt::NoButton, {});
    mouse(press, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    mouse(move, {60, 70}, Qt::NoButton, Qt::LeftButton);
    mouse(press, {60, 70}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);  // a second button
    mouse(release, {61, 70}, Qt::LeftButton, Qt::RightButton);
    mouse(release, {62, 70}, Qt::RightButton, {});
    // Dragged out of the item: the moves keep coming, in the item's coordinates.
    mouse(press, {190, 100}, Qt::MiddleButton, Qt::MiddleButton);
    mouse(move, {250, 100}, Qt::NoButton, Qt::MiddleButton);
    mouse(release, {250, 100}, Qt::MiddleButton, {});
    EXPECT_EQ(take(), (Events{"hover 40,40", "press 50,50 mask 1", "move 60,70", "release 62,70",
                              "press 190,100 mask 4", "move 250,100", "release 250,100"}));

    // A gesture the toolkit takes away is cancelled, and only that one.
    mouse(press, {30, 30}, Qt::LeftButton, Qt::LeftButton);
    surface->ungrabMouse();
    mouse(release, {30, 30}, Qt::LeftButton, {});
    EXPECT_EQ(take(), (Events{"press 30,30 mask 1", "cancel"}));
}

TEST_F(SurfaceScene, WheelAndTrackpadScrollAndAPinchSendsNothing) {
    wheel({50, 50}, {}, {0, -120}, Qt::NoScrollPhase);
    wheel({50, 50}, {3, -12}, {24, -96}, Qt::ScrollUpdate);
    wheel({50, 50}, {}, {}, Qt::ScrollBegin);
    wheel({50, 50}, {0, -30}, {0, -240}, Qt::ScrollMomentum);
    const QPointF at(50, 50);
    for (Qt::NativeGestureType type : {Qt::BeginNativeGesture, Qt::ZoomNativeGesture, Qt::EndNativeGesture}) {
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at,
                                  window.mapToGlobal(at), type == Qt::ZoomNativeGesture ? 0.1 : 0.0, {});
        QCoreApplication::sendEvent(&window, &event);
    }
    wheel({300, 50}, {}, {0, -120}, Qt::NoScrollPhase);  // not over the surface
    EXPECT_EQ(take(), (Events{"scroll 0," + std::to_string(int(wheelPixelsPerNotch())), "scroll -3,12"}));
}

TEST_F(SurfaceScene, EveryKeyIsTakenButOneWithoutCodeOrLabel) {
    ASSERT_TRUE(surface->hasActiveFocus());
    struct Case { QEvent::Type type; int key; quint32 scan; QString text; Qt::KeyboardModifiers mods;
                  bool autoRepeat; bool taken; const char* event; };
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    const Case cases[] = {
        {press, Qt::Key_A, 38, "a", {}, false, true, "key down KeyA 'A'"},
        {release, Qt::Key_A, 38, "a", {}, true, true, nullptr},  // the release half of a repeat
        {press, Qt::Key_A, 38, "a", {}, true, true, "key repeat KeyA 'A'"},
        {release, Qt::Key_A, 38, "a", {}, false, true, "key up KeyA 'A'"},
        {press, Qt::Key_Shift, 50, "", Qt::ShiftModifier, false, true, "key down ShiftLeft 'Shift' shift"},
        {release, Qt::Key_Shift, 50, "", {}, false, true, "key up ShiftLeft 'Shift'"},
        {press, Qt::Key_Tab, 23, "\t", {}, false, true, "key down Tab 'Tab'"},
        {press, Qt::Key_F11, 95, "", {}, false, true, "key down F11 'F11' f11"},
        {press, Qt::Key_Escape, 9, QString(QChar(27)), {}, false, true, "key down Escape 'Escape' escape"},
        // A keypad key has no code of its own: its label stands in.
        {press, Qt::Key_1, 87, "1", Qt::KeypadModifier, false, true, "key down 1 '1'"},
        // No code, no label: left to the toolkit.
        {press, Qt::Key_unknown, 0, "", {}, false, false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key(c.type, c.key, c.scan, c.text, c.mods, c.autoRepeat), c.taken) << c.key;
        EXPECT_EQ(take(), c.event ? Events{c.event} : Events{}) << c.key;
    }
    // No local shortcut acts: the shortcut pass is taken too.
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_Tab, Qt::NoModifier, 23, 0, 0, "\t");
    QCoreApplication::sendEvent(&window, &shortcut);
    EXPECT_TRUE(shortcut.isAccepted());
    EXPECT_TRUE(surface->hasActiveFocus());
}

TEST_F(SurfaceScene, AClickTakesTheFocusAndLosingItIsReported) {
    auto* elsewhere = root->findChild<QQuickItem*>(QStringLiteral("elsewhere"));
    elsewhere->forceActiveFocus();
    EXPECT_EQ(take(), Events{"focus lost"});
    EXPECT_FALSE(surface->hasActiveFocus());
    mouse(QEvent::MouseButtonPress, {20, 20}, Qt::BackButton, Qt::BackButton);  // any button
    mouse(QEvent::MouseButtonRelease, {20, 20}, Qt::BackButton, {});
    EXPECT_TRUE(surface->hasActiveFocus());
    EXPECT_EQ(take(), (Events{"press 20,20 mask 8", "release 20,20"}));
    // The window losing activation takes the keyboard away without releases.
    QWindow other;
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isActive(); }));
    const auto lost = take();
    EXPECT_FALSE(lost.empty());
    for (const auto& e : lost) EXPECT_EQ(e, "focus lost");
}
