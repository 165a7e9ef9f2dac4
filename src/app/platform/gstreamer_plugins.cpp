#include "platform/gstreamer_plugins.h"

#include <QDir>
#include <QFileInfo>

namespace korvalen::platform {

bool GStreamerPlugins::useBundled(const QString& programFolder) {
    if (qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH_1_0")) return false;
    const QString plugins = QDir::cleanPath(programFolder + QStringLiteral("/../PlugIns/gstreamer-1.0"));
    if (!QFileInfo(plugins).isDir()) return false;
    qputenv("GST_PLUGIN_SYSTEM_PATH_1_0", QFile::encodeName(plugins));
    const QString scanner = programFolder + QStringLiteral("/gst-plugin-scanner");
    if (QFileInfo(scanner).isExecutable()) qputenv("GST_PLUGIN_SCANNER_1_0", QFile::encodeName(scanner));
    return true;
}

}  // namespace korvalen::platform
