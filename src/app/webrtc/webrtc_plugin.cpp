#include "webrtc/webrtc_plugin.h"

#include "webrtc/closing_threads.h"
#include "webrtc/receive_chain.h"

#include <gst/gst.h>

#include <QCoreApplication>

#include <mutex>
#include <thread>

namespace korvalen::webrtc {

namespace {

// The first offer of a process generates the DTLS certificate (RSA-2048, a few hundred ms) and the
// first stream loads the decoder: both are done once, ahead of time, on a helper thread. One
// dtlsdec is kept: the certificate lives with it. The thread is joined
// with the application object, before any exit handler runs (a process must not run those while
// the thread is still inside OpenSSL or libav).
void warmUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: a static std::thread still joinable at exit would terminate the process.
        static auto* worker = new std::thread([] {
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
                static GstElement* keep = GST_ELEMENT(gst_object_ref_sink(dtls));
                (void)keep;
            }
            VideoDecoders::warmUp();
        });
        static auto join = [] {
            if (worker->joinable()) worker->join();
        };
        qAddPostRoutine(+join);
    });
}

}  // namespace

void WebRtcPlugin::ensureInitialized() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

void WebRtcPlugin::warmUp() {
    ensureInitialized();
    korvalen::webrtc::warmUp();
}

bool WebRtcPlugin::finishCloses(std::chrono::milliseconds limit) { return ClosingThreads::waitAll(limit); }

void WebRtcPlugin::registerWith(QQmlEngine&) { warmUp(); }

}  // namespace korvalen::webrtc
