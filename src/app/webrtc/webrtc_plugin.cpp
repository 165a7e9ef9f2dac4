#include "webrtc/webrtc_plugin.h"

#include "webrtc/receive_chain.h"

#include <gst/gst.h>

#include <mutex>
#include <thread>

namespace korvalen::webrtc {

namespace {
// The first offer of a process generates the DTLS certificate (RSA-2048, a few hundred ms) and the
// first stream loads the decoder: both are done once, at start-up, on a helper thread, so that the
// first session does not wait for them. One dtlsdec is kept: the certificate lives with it.
void warmUp() {
    std::thread([] {
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            static GstElement* keep = GST_ELEMENT(gst_object_ref_sink(dtls));
            (void)keep;
        }
        VideoDecoders::warmUp();
    }).detach();
}
}  // namespace

void WebRtcPlugin::ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        warmUp();
    });
}

void WebRtcPlugin::registerWith(QQmlEngine&) { ensureInitialized(); }

}  // namespace korvalen::webrtc
