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

QString FolderService::applicationSupportFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

}  // namespace korvalen::platform
