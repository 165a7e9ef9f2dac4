#pragma once
// The session screen's input surface: the item under the remote picture that takes the keyboard
// focus, every key, the pointer and the wheel in its own handlers, and hands each on as a typed
// event in logical pixels of the item. It knows nothing of messages or of the channel; the
// session state listens to its signals, tracks what is held and builds the messages.
// UI thread only, like every QQuickItem.

#include "input/key_label.h"

#include <QMetaObject>
#include <QPoint>
#include <QPointF>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QKeyEvent;
class QWheelEvent;

namespace korvalen {

// Logical pixels of one wheel notch (120 units of angleDelta): the toolkit's wheelScrollLines
// (3 by default) lines of 20 pixels.
qreal wheelPixelsPerNotch();

// The scroll delta of one wheel event, or none when it sends nothing.
//  - Precise devices (trackpads) report pixelDelta: the content movement in logical pixels,
//    positive = content follows the fingers down/right, i.e. scroll up/left; the user's
//    natural-scrolling choice is already applied by the platform. The delta is its negation.
//  - Mouse wheels report only angleDelta (pixelDelta 0, no phase): 120 per notch, positive =
//    wheel turned away from the user = scroll up (x: scroll left). The delta is
//    -angleDelta / 120 * pixelsPerNotch.
//  - inverted() is not looked at: it only says that the platform has already flipped the deltas
//    for natural scrolling, and flipping again would undo the user's choice.
//  - ScrollMomentum (the platform's inertia after the fingers lift) sends nothing: only the
//    fingers' own movement is forwarded, the remote side does no inertia of its own for it.
//  - A zero delta sends nothing.
std::optional<QPointF> scrollDeltaFromWheel(QPoint angleDelta, QPoint pixelDelta,
                                            Qt::ScrollPhase phase, qreal pixelsPerNotch);

// One key event as the remote machine is to see it.
struct RemoteKey {
    enum class Kind { Down, Repeat, Up };
    Kind kind = Kind::Down;
    QString code;   // the W3C KeyboardEvent.code, or the label for a key outside the table; never empty
    QString label;  // the logical key's label; may be empty
    KeyModifierState modifiers;  // with this event applied
    bool f11 = false;     // the logical key is F11
    bool escape = false;  // the logical key is Escape

    bool down() const { return kind != Kind::Up; }
};

// The remote key of a key event, or none when the event is not one: the release half of an
// auto-repeat pair (Qt delivers a repeat as release + press), or a key with neither a code nor a
// label.
std::optional<RemoteKey> remoteKeyOf(const QKeyEvent& event);

class RemoteSurface : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit RemoteSurface(QQuickItem* parent = nullptr);
    ~RemoteSurface() override;

signals:
    // A gesture: the first button goes down (with the mask of the buttons held), the pointer
    // moves while any is held, the last one comes up; or the toolkit abandons it.
    void pointerPressed(QPointF position, Qt::MouseButtons buttons);
    void pointerMoved(QPointF position);
    void pointerReleased(QPointF position);
    void pointerCanceled();
    // The pointer over the item with no button held.
    void pointerHovered(QPointF position);
    // One accepted wheel or trackpad input; positive dy = down, positive dx = right.
    void scrolled(qreal dx, qreal dy);
    void key(const korvalen::RemoteKey& key);
    // The keyboard focus went away, or the window was deactivated: the keys and buttons held now
    // get no release events.
    void focusLost();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void _takeKey(QKeyEvent* event);
    void _watchWindow(QQuickWindow* window);

    bool _inGesture = false;  // a first button went down here and the last is not yet up
    QMetaObject::Connection _windowActive;
};

}  // namespace korvalen
