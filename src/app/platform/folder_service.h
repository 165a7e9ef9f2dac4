#pragma once
// The folder-location service: the user's and the system's standard folders. Registered at
// start-up as the application's one platform service.

#include <QString>

namespace korvalen::platform {

class FolderService {
public:
    // Where a platform keeps a user's application data.
    enum class Layout {
        MacOS,  // "$HOME/Library/Application Support/Korvalen"
        Xdg,    // "$XDG_DATA_HOME/Korvalen", by default "$HOME/.local/share/Korvalen"
    };
#ifdef Q_OS_MACOS
    static constexpr Layout platformLayout = Layout::MacOS;
#else
    static constexpr Layout platformLayout = Layout::Xdg;
#endif

    static void registerService();  // throws when the platform offers no standard folders
    static bool registered();
    static QString temporaryFolder();
    static QString documentsFolder();

    // The per-user folder the application writes its files to (the latency log), read from the
    // environment of this process at each call. Throws std::logic_error("HOME unavailable") when
    // the folder cannot be named: no HOME (macOS), or neither an absolute XDG_DATA_HOME nor HOME.
    static QString applicationDataFolder();
    // The same rule for any layout and environment; the platform's own is only one of them.
    static QString applicationDataFolder(Layout layout, const QString& home, const QString& xdgDataHome);
};

}  // namespace korvalen::platform
