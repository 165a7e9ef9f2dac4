#pragma once
// Hands a web address to the desktop's default handler: on macOS the command "open" (one
// argument, no shell, output discarded, failures ignored); elsewhere QDesktopServices::openUrl,
// which asks the desktop portal inside a sandbox and otherwise the desktop's own opener or a
// browser it finds, so a minimal desktop without xdg-open still opens the page.

#include <QString>

namespace korvalen::platform {

class SystemOpen {
public:
    // Only an absolute http:// or https:// URL with a host is handed over, so a text from the
    // server can never become a local file, another scheme or a command-line option.
    static bool isSafeToOpen(const QString& url);
    // Gives whether the address was handed over (the command started, or the desktop took it).
    static bool open(const QString& url);
    // The opener that receives the address on a plain desktop: "open" on macOS; on Linux
    // "xdg-open", the first one Qt's desktop services look for (tests put their own on PATH to
    // see what is handed over).
    static QString program();
};

}  // namespace korvalen::platform
