#pragma once
// Pointer positions on the video area as fractions of the remote picture, and the move spacing.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <Qt>

#include <optional>

namespace korvalen {

// The "contain" fit: where a picture stands in the view, whole, aspect kept, centred (as the video
// views draw it). Empty when a size is 0 or less.
QRectF containRect(QSizeF viewSize, QSizeF pictureSize);

// The inverse of the "contain" fit (whole picture visible, aspect kept, centred): the position
// in logical pixels of the view as (x, y) in 0..1 of the picture, rounded to 5 decimals; a
// position on the bars goes to the nearest edge. None when a size is 0 or less; the video sizes
// count as whole numbers.
std::optional<QPointF> normalizePoint(QSizeF viewSize, double videoWidth, double videoHeight,
                                      QPointF position);

// Plain moves go out at most once per 8 ms: whole milliseconds since the last sent move >= 8.
bool moveIntervalElapsed(qint64 lastMoveAtMicros, qint64 nowMicros);

// A plain move (hover or drag) to the normalized point goes out when it lands elsewhere than the
// last move actually sent (forced ones included) and the 8 ms have passed. Qt Quick re-delivers
// a hover at an unchanged position with every video frame, about 60 a second; comparing with the
// last sent move, not the last hover, keeps a return to an earlier point (hover P, drag to Q,
// back to P) from being taken for one of those.
bool plainMoveDue(qint64 lastMoveAtMicros, const std::optional<QPointF>& lastMovePoint, QPointF point,
                  qint64 nowMicros);

// The remote button (W3C MouseEvent.button) of a press: primary 0, else secondary 2, else middle 1.
std::optional<int> remoteButtonFromMask(Qt::MouseButtons buttons);

}  // namespace korvalen
