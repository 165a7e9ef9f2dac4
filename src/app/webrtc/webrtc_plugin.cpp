#include "webrtc/webrtc_plugin.h"

#include <gst/gst.h>

namespace korvalen::webrtc {

void WebRtcPlugin::ensureInitialized() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

void WebRtcPlugin::registerWith(QQmlEngine&) { ensureInitialized(); }

}  // namespace korvalen::webrtc
