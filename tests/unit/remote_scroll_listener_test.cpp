// Wheel and trackpad input to scroll deltas, as a table and through a real Qt Quick window.
#include "input/remote_scroll_listener.h"
#include "services/control_messages.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace korvalen;

namespace {

// Encodes the delta as the control message that carries it, so the table checks the sign, the
// value and the number format together. No delta at all reads "none", which is different from a
// message with zeros.
std::string wheelText(std::optional<QPointF> delta) {
    return delta ? ControlMessages::encode(ControlMessages::wheel(delta->x(), delta->y())).toStdString()
                 : "none";
}

}  // namespace

// Checks the conversion without a window. An angle becomes -angle / 120 * notch: -120 gives 60 and
// -15 gives 7.5. Where there is a pixel delta it wins and only its sign is turned: angle (24, -96)
// would give -12 and 48, but pixel (3, -12) gives -3 and 12.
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

// A 400 x 200 window with a listener in each half, one lying over its MouseArea and one containing
// it, so both ways of placing a listener are tried with the same events.
class ScrollListenerScene : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use root without
    // checking it.
    void SetUp() override {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        // Left: the listener lies on top of a MouseArea. Right: it wraps one.
        component.setData(R"(
            import QtQuick
            import Korvalen
            Item {
                width: 400; height: 200
                property int leftPresses: 0
                property int rightPresses: 0
                MouseArea { x: 0; width: 200; height: 200; onPressed: leftPresses++ }
                RemoteScrollListener { objectName: "over"; x: 0; width: 200; height: 200 }
                RemoteScrollListener {
                    objectName: "around"; x: 200; width: 200; height: 200
                    MouseArea { anchors.fill: parent; onPressed: rightPresses++ }
                }
            })", QUrl(QStringLiteral("qrc:/scene.qml")));
        // The caller owns what create() returns, hence the unique_ptr. A scene that does not load
        // gives null, and the next line then prints the QML error.
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        // This sets the visual parent only, which puts the scene into the window; root keeps the
        // ownership.
        root->setParentItem(window.contentItem());
        window.resize(400, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Sends one wheel event to the window, which passes it to the item under the point before the
    // call returns. Mind the order: the pixel delta comes before the angle here, the other way
    // round from scrollDeltaFromWheel.
    void wheel(QPointF at, QPoint pixel, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent event(at, window.mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(&window, &event);
    }

    // Members are destroyed in reverse order, so the items go first, then the window, and the
    // engine that made them last.
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
};

TEST_F(ScrollListenerScene, TakesWheelEventsButLeavesPressesToThePointerHandling) {
    auto* over = root->findChild<RemoteScrollListener*>("over");
    auto* around = root->findChild<RemoteScrollListener*>("around");
    ASSERT_TRUE(over && around);
    QSignalSpy overSpy(over, &RemoteScrollListener::scroll);
    QSignalSpy aroundSpy(around, &RemoteScrollListener::scroll);

    wheel({50, 50}, {}, {0, -120}, Qt::NoScrollPhase);
    // Asserted rather than expected, because the next lines index into the first recorded signal.
    ASSERT_EQ(overSpy.size(), 1);
    EXPECT_EQ(overSpy[0][0].toReal(), 0.0);
    // One notch towards the user (-120) scrolls down by exactly one notch's worth of pixels,
    // whatever that is on this platform.
    EXPECT_EQ(overSpy[0][1].toReal(), wheelPixelsPerNotch());
    EXPECT_GT(wheelPixelsPerNotch(), 0);

    // Lands in the right half, on the MouseArea inside the listener, and must still reach the
    // listener. The pixel delta is used with its sign turned, and the angle is ignored.
    wheel({300, 150}, {3, -12}, {24, -96}, Qt::ScrollUpdate);
    ASSERT_EQ(aroundSpy.size(), 1);
    EXPECT_EQ(aroundSpy[0][0].toReal(), -3.0);
    EXPECT_EQ(aroundSpy[0][1].toReal(), 12.0);

    // Neither may add a signal: the first has no movement, and the second has movement but is
    // inertia. The counts therefore stay at the one signal each from above.
    wheel({50, 50}, {}, {}, Qt::ScrollBegin);
    wheel({300, 150}, {0, -30}, {0, -240}, Qt::ScrollMomentum);
    EXPECT_EQ(overSpy.size(), 1);
    EXPECT_EQ(aroundSpy.size(), 1);

    // The left half has the listener on top, so a press counts only if the listener lets it
    // through to the MouseArea below.
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseClick(&window, Qt::RightButton, {}, QPoint(50, 50));
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(300, 50));
    EXPECT_EQ(root->property("leftPresses").toInt(), 1);  // a MouseArea takes the left button only
    EXPECT_EQ(root->property("rightPresses").toInt(), 1);
}

// Sends a whole two-finger pinch, begin, zoom and end, over the left listener. Only the zoom step
// carries a value, 0.1, and not even that may come out as a scroll.
TEST_F(ScrollListenerScene, PinchSendsNothing) {
    auto* over = root->findChild<RemoteScrollListener*>("over");
    ASSERT_TRUE(over);
    QSignalSpy spy(over, &RemoteScrollListener::scroll);
    const QPointF at(50, 50);
    for (Qt::NativeGestureType type : {Qt::BeginNativeGesture, Qt::ZoomNativeGesture, Qt::EndNativeGesture}) {
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at,
                                  window.mapToGlobal(at), type == Qt::ZoomNativeGesture ? 0.1 : 0.0, {});
        QCoreApplication::sendEvent(&window, &event);
    }
    EXPECT_EQ(spy.size(), 0);
}
