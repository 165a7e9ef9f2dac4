#include "webrtc/webrtc_plugin.h"

#include "webrtc/closing_threads.h"
#include "webrtc/dtls_certificate.h"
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
// thread that starts with the process: GStreamer's default RSA-2048 DTLS certificate, which each
// dtlsdec before 1.28 makes once per process whatever certificate it is given (90-400 ms), then the
// offer's plugins, the decoder and a rehearsal negotiation. The order and the exit are in
// docs/architecture.md, "Start-up".
std::atomic<bool> stopping{false};
std::atomic<bool> sessionStarted{false};
std::atomic<bool> certificateMade{false};

// Made and joined on the thread that runs main(), before any exit handler runs: none may run while
// a thread is inside OpenSSL or libav. Never destroyed: a static std::thread still joinable at exit
// would terminate the process.
struct WarmUpThreads {
    std::thread engine;
    std::thread plugins;
};
WarmUpThreads& threads() {
    static auto* made = new WarmUpThreads;
    return *made;
}

void joinAll() {
    stopping = true;
    for (std::thread* thread : {&threads().plugins, &threads().engine})
        if (thread->joinable()) thread->join();
}

// Once, on whichever thread comes first; a second caller waits for the first.
void loadPlugins() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"srtp", "nice", "sctp"})
            if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
        ReceiveChain::warmUp();
    });
}

void warmUpEngine() {
    (void)DtlsCertificate::pem();
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
        static GstElement* keep = GST_ELEMENT(gst_object_ref_sink(dtls));
        (void)keep;
    }
    certificateMade = true;
    loadPlugins();
    if (!sessionStarted && !stopping) EngineRehearsal::run(stopping, std::chrono::seconds(3));
}

void startEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        threads().engine = std::thread(warmUpEngine);
        qAddPostRoutine(joinAll);  // kept until the application object goes, also one made later
    });
}

// The parts that need the application object: a warm-up that began before it does them when the
// engine registers. Qt's multimedia backend loads on the UI thread: the objects Qt makes with it
// belong to the thread that first asks for it, which must not be one that ends.
void warmUpWithApplication() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    static std::once_flag once;
    std::call_once(once, [app] { QTimer::singleShot(0, app, [] { QVideoSink sink; }); });
}

void warmUp() {
    // On the calling thread, before any other touches GStreamer: gst_init is not safe beside a
    // second caller, and says it is done before it has read (or rebuilt) the plugin registry.
    WebRtcPlugin::ensureInitialized();
    startEngine();
    warmUpWithApplication();
}

// From the event loop, after the session's peer connection, transceivers and channel are made:
// the dynamic loader takes one library at a time, and the UI thread, which loads their plugins
// itself, must not wait behind libav (~70 ms).
void loadPluginsDuringCertificate() {
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(0, app, [] {
            if (!certificateMade && !stopping && !threads().plugins.joinable()) threads().plugins = std::thread(loadPlugins);
        });
}

}  // namespace

void WebRtcPlugin::ensureInitialized() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

void WebRtcPlugin::warmUp() { korvalen::webrtc::warmUp(); }

void WebRtcPlugin::sessionStarting() {
    sessionStarted = true;
    warmUp();
    loadPluginsDuringCertificate();
}

bool WebRtcPlugin::finishCloses(std::chrono::milliseconds limit) { return ClosingThreads::waitAll(limit); }

void WebRtcPlugin::registerWith(QQmlEngine&) { warmUp(); }

}  // namespace korvalen::webrtc
