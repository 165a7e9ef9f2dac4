/*
 * Works out the loaded engine's version once and answers from it whether a fault applies.
 * running() has parse() read the webrtc plugin's version text, and asks GStreamer for its own
 * version when that yields no major number.
 */
#include "webrtc/engine_faults.h"

#include <gst/gst.h>

#include <QStringList>

namespace korvalen::webrtc {

EngineFaults::Version EngineFaults::parse(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    bool major = false, minor = false;
    Version version;
    if (parts.size() >= 2) {
        version.major = parts[0].toInt(&major);
        version.minor = parts[1].toInt(&minor);
    }
    // Both numbers must parse: "1.22.0" gives {1, 22}, while "1" or "1.x" gives {0, 0}, which
    // running() takes as not found.
    return major && minor ? version : Version{};
}

EngineFaults::Version EngineFaults::running() {
    static const Version version = [] {
        if (GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "webrtc")) {
            const Version found = parse(QString::fromUtf8(gst_plugin_get_version(plugin)));
            gst_object_unref(plugin);
            if (found.major > 0) return found;
        }
        guint major = 0, minor = 0, micro = 0, nano = 0;
        gst_version(&major, &minor, &micro, &nano);
        return Version{int(major), int(minor)};
    }();
    return version;
}

bool EngineFaults::rtxForFirstCodecOnly(Version version) {
    return version.major == 1 && version.minor < 26;
}

}  // namespace korvalen::webrtc
