/*
 * Spaces out clipboard writes: setText and the timer's timeout both go through _write, which
 * restarts the timer, so a text that had to wait also opens a new interval.
 */
#include "platform/paced_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace korvalen::platform {

PacedClipboard::PacedClipboard(QObject* parent) : QObject(parent) {
    _quiet.setSingleShot(true);
    _quiet.setInterval(interval);
    connect(&_quiet, &QTimer::timeout, this, [this] {
        // Emptying the slot first keeps the next timeout from writing the same text again.
        if (auto text = std::exchange(_pending, std::nullopt)) _write(*text);
    });
}

void PacedClipboard::setText(const QString& text) {
    if (_quiet.isActive()) {
        _pending = text;  // the last one wins
        return;
    }
    _write(text);
}

void PacedClipboard::_write(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    _quiet.start();
}

}  // namespace korvalen::platform
