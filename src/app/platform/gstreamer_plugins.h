#pragma once
// Where GStreamer takes its plug-ins from. A self-contained macOS bundle carries the ones a session
// needs in Contents/PlugIns/gstreamer (no dot in the name: codesign takes such a folder for a
// bundle), beside Contents/MacOS, with the plug-in scanner in
// Contents/MacOS (scripts/macos-bundle.sh). GStreamer is pointed there before it starts, or it
// would load the build machine's plug-ins from the folder compiled into libgstreamer. A program
// without such a folder beside it, as every Linux install, keeps the system's plug-ins.

#include <QString>

namespace korvalen::platform {

class GStreamerPlugins {
public:
    // Call before GStreamer starts. Gives whether the bundle's plug-ins are used; the user's own
    // GST_PLUGIN_SYSTEM_PATH_1_0 always wins.
    static bool useBundled(const QString& programFolder);
    // The running program's folder, known before the application object exists (so GStreamer can
    // start first); empty where the system does not tell.
    static QString programFolder();
};

}  // namespace korvalen::platform
