#pragma once
// The system clipboard written at a bounded rate. Each write takes the clipboard's ownership and
// tells every clipboard manager and application that watches it (on X11 a round of messages with
// the display server), about a millisecond or more per write: an agent that floods clipboard texts
// would keep the UI thread writing, and hold up the input behind it, for seconds. The first text of
// a quiet spell is written at once; texts that arrive within the interval after a write wait, and
// only the last of them is written when the interval ends. Nothing the user would want is lost:
// the last text always lands. UI thread only.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace korvalen::platform {

class PacedClipboard : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds interval{100};

    explicit PacedClipboard(QObject* parent = nullptr);
    void setText(const QString& text);

private:
    void _write(const QString& text);

    QTimer _quiet;                   // runs for one interval after each write
    std::optional<QString> _pending; // the last text that arrived meanwhile
};

}  // namespace korvalen::platform
