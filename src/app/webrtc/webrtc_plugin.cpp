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
// helper thread that starts with the process, right after GStreamer's own start (12-20 ms with its
// registry cache) and before the application object and the window: first the DTLS certificates.
// Ours (DtlsCertificate, ECDSA P-256, ~1 ms) is what every transport uses; but before 1.28 each
// dtlsdec, in its instance init, also makes GStreamer's default RSA-2048 certificate once per
// process (90-400 ms here, 1 s now and then), used by no transport of ours, and the first offer
// makes the first dtlsdec, so one is made and kept here and that offer does not wait for it. Then
// the plugins an offer loads, the decoder (libav, ~70 ms) with the receive path's plugins, and a
// rehearsal of the whole negotiation over loopback.
// The dynamic loader takes one library at a time, and GStreamer one plugin: whatever loads libav
// holds up every other thread that loads a library meanwhile. Beside the window's loading it
// delayed that by as much; after the certificate it delayed an offer made meanwhile, which needs
// the offer's plugins, so those come first. A session that starts before the certificate is done
// waits for it anyway: the plugins load during that wait, on a thread of their own, once the
// session's own engine elements are made.
// The multimedia backend behind the view's video sink is loaded on the UI thread as soon as its
// event loop runs: the objects Qt creates with it belong to the thread that first asks for it,
// which must not be one that ends.
// The threads are joined with the application object, before any exit handler runs (a process
// must not run those while one is still inside OpenSSL or libav); an exit during the rehearsal
// cuts it short, one during the certificate waits for what is left of it. A session that starts
// before the rehearsal has begun makes it skip the rehearsal: it would only compete with that
// session for the CPU.
std::atomic<bool> stopping{false};
std::atomic<bool> sessionStarted{false};
std::atomic<bool> certificateMade{false};

// Made and joined on the thread that runs main(). Never destroyed: a static std::thread still
// joinable at exit would terminate the process.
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
// engine registers.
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

// From the event loop, after the session's peer connection, transceivers and channel are made
// (the UI thread loads their plugins itself and must not wait behind libav).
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
