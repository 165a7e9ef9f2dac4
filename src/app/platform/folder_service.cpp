#include "platform/folder_service.h"

#include <QDir>
#include <QStandardPaths>

#include <stdexcept>

namespace korvalen::platform {

namespace {
bool g_registered = false;
}

void FolderService::registerService() {
    if (QStandardPaths::standardLocations(QStandardPaths::TempLocation).isEmpty())
        throw std::runtime_error("no temporary folder on this platform");
    g_registered = true;
}

bool FolderService::registered() { return g_registered; }

QString FolderService::temporaryFolder() { return QDir::tempPath(); }

QString FolderService::documentsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString FolderService::applicationDataFolder() {
    return applicationDataFolder(platformLayout, qEnvironmentVariable("HOME"), qEnvironmentVariable("XDG_DATA_HOME"));
}

QString FolderService::applicationDataFolder(Layout layout, const QString& home, const QString& xdgDataHome) {
    // QStandardPaths is not asked: on macOS it ignores HOME, and the folder must follow HOME there.
    if (layout == Layout::Xdg) {
        // XDG base directory rules: a relative XDG_DATA_HOME is invalid and is ignored.
        if (xdgDataHome.startsWith(QLatin1Char('/'))) return QDir::cleanPath(xdgDataHome + QStringLiteral("/Korvalen"));
        if (home.isEmpty()) throw std::logic_error("HOME unavailable");
        return home + QStringLiteral("/.local/share/Korvalen");
    }
    if (home.isEmpty()) throw std::logic_error("HOME unavailable");
    return home + QStringLiteral("/Library/Application Support/Korvalen");
}

}  // namespace korvalen::platform
