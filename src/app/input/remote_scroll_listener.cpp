#include "remote_scroll_listener.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <QWheelEvent>

namespace korvalen {

namespace {
constexpr qreal kLinePixels = 20;  // one text line of the usual 13-14 px desktop font
constexpr qreal kNotchUnits = 120;  // angleDelta of one wheel notch
}  // namespace

qreal wheelPixelsPerNotch() {
    const int lines = QGuiApplication::styleHints()->wheelScrollLines();
    return (lines > 0 ? lines : 3) * kLinePixels;
}

std::optional<QPointF> scrollDeltaFromWheel(QPoint angleDelta, QPoint pixelDelta,
                                            Qt::ScrollPhase phase, qreal pixelsPerNotch) {
    if (phase == Qt::ScrollMomentum) return std::nullopt;
    const QPointF toolkit = !pixelDelta.isNull() ? QPointF(pixelDelta)
                                                 : QPointF(angleDelta) * (pixelsPerNotch / kNotchUnits);
    if (toolkit.isNull()) return std::nullopt;
    // 0.0 - v rather than -v: an unmoved axis stays 0.0, not -0.0, on the wire.
    return QPointF(0.0 - toolkit.x(), 0.0 - toolkit.y());
}

RemoteScrollListener::RemoteScrollListener(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    setAcceptTouchEvents(false);
}

void RemoteScrollListener::wheelEvent(QWheelEvent* event) {
    // Taken in the whole area, also when it sends nothing, so that no item behind scrolls.
    event->accept();
    const auto delta = scrollDeltaFromWheel(event->angleDelta(), event->pixelDelta(), event->phase(),
                                            wheelPixelsPerNotch());
    if (delta) emit scroll(delta->x(), delta->y());
}

}  // namespace korvalen
