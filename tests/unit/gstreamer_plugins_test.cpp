// A bundle's own GStreamer plug-ins are used when they are there, and only then.
#include "platform/gstreamer_plugins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using korvalen::platform::GStreamerPlugins;

namespace {

struct SavedVariable {
    explicit SavedVariable(const char* name) : name(name), set(qEnvironmentVariableIsSet(name)), value(qgetenv(name)) {
        qunsetenv(name);
    }
    ~SavedVariable() {
        if (set) qputenv(name, value);
        else qunsetenv(name);
    }
    const char* name;
    bool set;
    QByteArray value;
};

}  // namespace

TEST(GStreamerPlugins, ABundleUsesItsOwnPluginsAndScanner) {
    SavedVariable path("GST_PLUGIN_SYSTEM_PATH_1_0"), scanner("GST_PLUGIN_SCANNER_1_0");
    QTemporaryDir bundle;
    ASSERT_TRUE(QDir(bundle.path()).mkpath("Contents/MacOS"));
    const QString program = bundle.filePath("Contents/MacOS");

    // No plug-in folder beside the program (a Linux install): the system's plug-ins.
    EXPECT_FALSE(GStreamerPlugins::useBundled(program));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH_1_0"));

    ASSERT_TRUE(QDir(bundle.path()).mkpath("Contents/PlugIns/gstreamer"));
    EXPECT_TRUE(GStreamerPlugins::useBundled(program));
    EXPECT_EQ(qEnvironmentVariable("GST_PLUGIN_SYSTEM_PATH_1_0"), bundle.filePath("Contents/PlugIns/gstreamer"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("GST_PLUGIN_SCANNER_1_0"));  // none in the bundle

    qunsetenv("GST_PLUGIN_SYSTEM_PATH_1_0");
    QFile tool(program + "/gst-plugin-scanner");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(GStreamerPlugins::useBundled(program));
    EXPECT_EQ(qEnvironmentVariable("GST_PLUGIN_SCANNER_1_0"), program + "/gst-plugin-scanner");

    // The user's own plug-in path wins.
    qputenv("GST_PLUGIN_SYSTEM_PATH_1_0", "/opt/my-plugins");
    EXPECT_FALSE(GStreamerPlugins::useBundled(program));
    EXPECT_EQ(qEnvironmentVariable("GST_PLUGIN_SYSTEM_PATH_1_0"), "/opt/my-plugins");
}

// Known before any application object exists (the program asks before it makes one): the folder
// that holds the running program itself.
TEST(GStreamerPlugins, TheProgramFolderHoldsTheRunningProgram) {
    const QString folder = GStreamerPlugins::programFolder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(QFileInfo(folder + "/gstreamer_plugins_test").isExecutable()) << folder.toStdString();
}
