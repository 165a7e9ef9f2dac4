#include "platform/gstreamer_plugins.h"

#include <QDir>
#include <QFileInfo>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace korvalen::platform {

bool GStreamerPlugins::useBundled(const QString& programFolder) {
    if (qEnvironmentVariableIsSet("GST_PLUGIN_SYSTEM_PATH_1_0")) return false;
    const QString plugins = QDir::cleanPath(programFolder + QStringLiteral("/../PlugIns/gstreamer"));
    if (!QFileInfo(plugins).isDir()) return false;
    qputenv("GST_PLUGIN_SYSTEM_PATH_1_0", QFile::encodeName(plugins));
    const QString scanner = programFolder + QStringLiteral("/gst-plugin-scanner");
    if (QFileInfo(scanner).isExecutable()) qputenv("GST_PLUGIN_SCANNER_1_0", QFile::encodeName(scanner));
    return true;
}

QString GStreamerPlugins::programFolder() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    const QString program = QFileInfo(QFile::decodeName(path.data())).canonicalFilePath();
#else
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
    return program.isEmpty() ? QString() : QFileInfo(program).absolutePath();
}

}  // namespace korvalen::platform
