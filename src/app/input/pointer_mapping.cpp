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
    std::from_chars(buffer, written.ptr, result);
    return result;
}

}  // namespace

std::optional<QPointF> normalizePoint(QSizeF viewSize, double videoWidth, double videoHeight,
                                      QPointF position) {
    const double w = viewSize.width();
    const double h = viewSize.height();
    const double vw = std::trunc(videoWidth);
    const double vh = std::trunc(videoHeight);
    // Written so that NaN sizes also give none.
    if (!(w > 0) || !(h > 0) || !(vw > 0) || !(vh > 0)) return std::nullopt;
    const double s = std::min(w / vw, h / vh);
    const double dw = vw * s;
    const double dh = vh * s;
    const double ox = (w - dw) / 2;
    const double oy = (h - dh) / 2;
    const double x = (position.x() - ox) / dw;
    const double y = (position.y() - oy) / dh;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return QPointF(roundTo5(std::clamp(x, 0.0, 1.0)), roundTo5(std::clamp(y, 0.0, 1.0)));
}

bool moveIntervalElapsed(qint64 lastMoveAtMicros, qint64 nowMicros) {
    return (nowMicros - lastMoveAtMicros) / 1000 >= 8;
}

bool plainMoveDue(qint64 lastMoveAtMicros, const std::optional<QPointF>& lastMovePoint, QPointF point,
                  qint64 nowMicros) {
    return point != lastMovePoint && moveIntervalElapsed(lastMoveAtMicros, nowMicros);
}

std::optional<int> remoteButtonFromMask(Qt::MouseButtons buttons) {
    if (buttons.testFlag(Qt::LeftButton)) return 0;
    if (buttons.testFlag(Qt::RightButton)) return 2;
    if (buttons.testFlag(Qt::MiddleButton)) return 1;
    return std::nullopt;
}

}  // namespace korvalen
