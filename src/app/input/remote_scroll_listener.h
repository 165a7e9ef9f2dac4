#pragma once
// Scroll capture over the video: every wheel event in the item's area becomes one scroll(dx, dy)
// in logical pixels, positive dy = down (towards the end of the content), positive dx = right.
// Only wheel events are taken: the item accepts no mouse buttons and no hover, so it may lie on
// top of the pointer handling or wrap it.

#include <QPoint>
#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <optional>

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

class RemoteScrollListener : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit RemoteScrollListener(QQuickItem* parent = nullptr);

signals:
    void scroll(qreal dx, qreal dy);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace korvalen
