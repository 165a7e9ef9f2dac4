#pragma once
// Hands a web address to the desktop's default handler ("open" on macOS, "xdg-open" elsewhere):
// one argument, no shell, output discarded, failures ignored.

#include <QString>

namespace korvalen::platform {

class SystemOpen {
public:
    // Only an absolute http:// or https:// URL with a host is handed over, so a text from the
    // server can never become a local file, another scheme or a command-line option.
    static bool isSafeToOpen(const QString& url);
    // Gives whether the command was started.
    static bool open(const QString& url);
    static QString program();
};

}  // namespace korvalen::platform
