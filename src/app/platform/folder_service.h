#pragma once
// The folder-location service: the user's and the system's standard folders. Registered at
// start-up as the application's one platform service; nothing in the application asks it yet.

#include <QString>

namespace korvalen::platform {

class FolderService {
public:
    static void registerService();  // throws when the platform offers no standard folders
    static bool registered();
    static QString temporaryFolder();
    static QString documentsFolder();
    static QString applicationSupportFolder();
};

}  // namespace korvalen::platform
