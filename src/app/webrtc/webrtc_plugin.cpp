#include "webrtc/webrtc_plugin.h"

#include "webrtc/closing_threads.h"
#include "webrtc/engine_rehearsal.h"
#include "webrtc/receive_chain.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <QTimer>
#include <QVideoSink>

#include <atomic>
#include <mutex>
#include <thread>

namespace korvalen::webrtc {

namespace {

// What the first session of a process would otherwise wait for is done once, ahead of time, on a
// helper thread: the DTLS certificate (RSA-2048, a few hundred ms; one dtlsdec is kept, the
// certificate lives with it), the decoder, the plugins of the receive path and a rehearsal of the
// whole negotiation over loopback. The multimedia backend behind the view's video sink is loaded
// on the UI thread as soon as its event loop runs: the objects Qt creates with it belong to the
// thread that first asks for it, which must not be one that ends.
// The thread is joined with the application object, before any exit handler runs (a process
// must not run those while the thread is still inside OpenSSL or libav); an exit during the
// rehearsal cuts it short. A session that starts before the rehearsal has begun makes it skip
// the rehearsal: it would only compete with that session for the CPU.
std::atomic<bool> stopping{false};
std::atomic<bool> sessionStarted{false};

void warmUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: a static std::thread still joinable at exit would terminate the process.
        static auto* worker = new std::thread([] {
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
                static GstElement* keep = GST_ELEMENT(gst_object_ref_sink(dtls));
                (void)keep;
            }
            ReceiveChain::warmUp();
            if (!sessionStarted) EngineRehearsal::run(stopping, std::chrono::seconds(3));
        });
        static auto join = [] {
            stopping = true;
            if (worker->joinable()) worker->join();
        };
        qAddPostRoutine(+join);
        if (QCoreApplication* app = QCoreApplication::instance())
            QTimer::singleShot(0, app, [] { QVideoSink sink; });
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

void WebRtcPlugin::sessionStarting() {
    sessionStarted = true;
    warmUp();
}

bool WebRtcPlugin::finishCloses(std::chrono::milliseconds limit) { return ClosingThreads::waitAll(limit); }

void WebRtcPlugin::registerWith(QQmlEngine&) { warmUp(); }

}  // namespace korvalen::webrtc
