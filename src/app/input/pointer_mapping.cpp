/*
 * Maps view positions to fractions of the picture and decides when a move may be sent and which
 * button a press stands for. The functions keep no state: the caller passes in the time and point
 * of the last move.
 */
#include "pointer_mapping.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace korvalen {

namespace {

// Formats with 5 fraction digits and reads the text back, so that the number written on the
// wire is the shortest form of that decimal (0.41234, never 0.41234000000000004).
double roundTo5(double value) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 5);
    double result = value;
    // to_chars writes no terminator, so its end pointer bounds the read.
    std::from_chars(buffer, written.ptr, result);
    return result;
}

}  // namespace

QRectF containRect(QSizeF viewSize, QSizeF pictureSize) {
    const double w = viewSize.width(), h = viewSize.height();
    const double vw = pictureSize.width(), vh = pictureSize.height();
    // Written so that NaN sizes also give none.
    if (!(w > 0) || !(h > 0) || !(vw > 0) || !(vh > 0)) return {};
    // The tighter axis sets the scale: 1280x720 in a 1000x1000 view gives 0.78125, so 1000x562.5
    // with bars of 218.75 above and below.
    const double s = std::min(w / vw, h / vh);
    const double dw = vw * s, dh = vh * s;
    return {(w - dw) / 2, (h - dh) / 2, dw, dh};
}

std::optional<QPointF> normalizePoint(QSizeF viewSize, double videoWidth, double videoHeight,
                                      QPointF position) {
    const QRectF picture = containRect(viewSize, QSizeF(std::trunc(videoWidth), std::trunc(videoHeight)));
    if (picture.isEmpty()) return std::nullopt;
    const double x = (position.x() - picture.x()) / picture.width();
    const double y = (position.y() - picture.y()) / picture.height();
    // Must precede the clamp, which would let NaN through and turn infinity into an edge.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return QPointF(roundTo5(std::clamp(x, 0.0, 1.0)), roundTo5(std::clamp(y, 0.0, 1.0)));
}

bool moveIntervalElapsed(qint64 lastMoveAtMicros, qint64 nowMicros) {
    // The division drops the fraction: 7999 µs count as 7 ms and wait, 8000 pass.
    return (nowMicros - lastMoveAtMicros) / 1000 >= 8;
}

bool plainMoveDue(qint64 lastMoveAtMicros, const std::optional<QPointF>& lastMovePoint, QPointF point,
                  qint64 nowMicros) {
    // An empty last point differs from every point, so a first move depends on the interval alone.
    return point != lastMovePoint && moveIntervalElapsed(lastMoveAtMicros, nowMicros);
}

std::optional<int> remoteButtonFromMask(Qt::MouseButtons buttons) {
    if (buttons.testFlag(Qt::LeftButton)) return 0;
    if (buttons.testFlag(Qt::RightButton)) return 2;
    if (buttons.testFlag(Qt::MiddleButton)) return 1;
    return std::nullopt;
}

}  // namespace korvalen
