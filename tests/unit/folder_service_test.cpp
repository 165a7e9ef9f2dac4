// The per-user data folder (the latency log's) under each platform's layout.
#include "platform/folder_service.h"

#include <gtest/gtest.h>

#include <stdexcept>

using korvalen::platform::FolderService;
using Layout = FolderService::Layout;

// Checks which data folder is named for a user, in two ways. The first test hands layout, home and
// XDG value over as arguments, so the rules of both layouts are checked on any platform without
// touching the environment. The second uses the overload without arguments, which takes its values
// from the process environment; it therefore changes HOME and XDG_DATA_HOME for the whole process
// and puts them back before it compares the results.
TEST(FolderService, DataFolderOfEachLayout) {
    struct Case { Layout layout; const char* home; const char* xdgDataHome; const char* folder; };
    const Case cases[] = {
        {Layout::Xdg, "/home/u", "", "/home/u/.local/share/Korvalen"},
        {Layout::Xdg, "/home/u", "/data/u", "/data/u/Korvalen"},
        {Layout::Xdg, "/home/u", "/data/u/", "/data/u/Korvalen"},
        {Layout::Xdg, "", "/data/u", "/data/u/Korvalen"},
        // A relative XDG_DATA_HOME is invalid by the XDG base directory rules: ignored.
        {Layout::Xdg, "/home/u", "data", "/home/u/.local/share/Korvalen"},
        {Layout::Xdg, "/home/u", "~/data", "/home/u/.local/share/Korvalen"},
        {Layout::Xdg, "", "", nullptr},
        {Layout::Xdg, "", "data", nullptr},
        {Layout::MacOS, "/Users/u", "", "/Users/u/Library/Application Support/Korvalen"},
        // macOS has no XDG folders.
        {Layout::MacOS, "/Users/u", "/data/u", "/Users/u/Library/Application Support/Korvalen"},
        {Layout::MacOS, "", "/data/u", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout == Layout::Xdg ? "xdg" : "macos") + " HOME=" + c.home +
                     " XDG_DATA_HOME=" + c.xdgDataHome);
        // A null folder marks a row that must throw: with an empty home, the relative "data"
        // leaves no absolute path to build on.
        if (c.folder) {
            EXPECT_EQ(FolderService::applicationDataFolder(c.layout, c.home, c.xdgDataHome).toStdString(), c.folder);
        } else {
            try {
                FolderService::applicationDataFolder(c.layout, c.home, c.xdgDataHome);
                ADD_FAILURE() << "named a folder without a home";
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), "HOME unavailable");
            }
        }
    }
}

TEST(FolderService, ThePlatformsFolderFollowsTheEnvironment) {
    const QByteArray home = qgetenv("HOME");
    // qgetenv gives an empty array for an unset variable as well as for an empty one, so the
    // difference has to be kept separately.
    const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", "/home/first");
    qputenv("XDG_DATA_HOME", "/data/first");
    const QString first = FolderService::applicationDataFolder();
    qputenv("HOME", "/home/second");
    // Now only HOME can supply the folder. An answer remembered from the first call would show up
    // here as the first folder again.
    qunsetenv("XDG_DATA_HOME");
    const QString second = FolderService::applicationDataFolder();
    qputenv("HOME", home);
    // No else branch is needed: the variable was unset above, which is already the state to go
    // back to.
    if (hadDataHome) qputenv("XDG_DATA_HOME", dataHome);
#ifdef Q_OS_MACOS
    EXPECT_EQ(first, "/home/first/Library/Application Support/Korvalen");
    EXPECT_EQ(second, "/home/second/Library/Application Support/Korvalen");
#else
    EXPECT_EQ(first, "/data/first/Korvalen");
    EXPECT_EQ(second, "/home/second/.local/share/Korvalen");
#endif
}
