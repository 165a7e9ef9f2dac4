// Stopping the engine while SCTP packets from the peer are still on their way (the rehearsal stops
// as soon as its channel reads open, before the other side has read all of the channel's opening):
// no stream's pad is made once the stop has begun. One made then could be taken away by the stop
// before its task started, and that task ran on a pad without a parent: the program died at start.
#include "support/loopback_namespace.h"
#include "webrtc/engine_rehearsal.h"
#include "webrtc/webrtc_plugin.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace korvalen::webrtc;
using namespace std::chrono_literals;

namespace {

// The rehearsal negotiates for real: loopback only.
[[maybe_unused]] const bool kIsolated = [] {
    if (korvalen::test::LoopbackNamespace::enter()) return true;
    std::fprintf(stderr, "peer connections only in a loopback-only network namespace: run as root or inside unshare --net\n");
    std::_Exit(1);
}();

// A tracer of the test's own: it sees every element the process makes and every state change,
// the rehearsal's too.
struct EngineWatch {
    GstTracer parent;
};
struct EngineWatchClass {
    GstTracerClass parent;
};
G_DEFINE_TYPE(EngineWatch, engine_watch, GST_TYPE_TRACER)
void engine_watch_class_init(EngineWatchClass*) {}
void engine_watch_init(EngineWatch*) {}

std::atomic<bool> stopping{false};
std::atomic<int> padsMade{0};
std::atomic<int> padsMadeWhileStopping{0};

void onPadAdded(GstElement*, GstPad*, gpointer) {
    ++padsMade;
    if (stopping) ++padsMadeWhileStopping;
}

void onElementNew(GObject*, GstClockTime, GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpdec") == 0)
        g_signal_connect(element, "pad-added", G_CALLBACK(onPadAdded), nullptr);
}

// As the pipeline begins to stop: 20 ms for the packets on their way to arrive, as a busy machine
// gives them (before, 4 to 9 of 20 rehearsals then made a pad during the stop; 20 ms is 1/4 of a
// whole rehearsal here).
void onChangeState(GObject*, GstClockTime, GstElement* element, GstStateChange transition) {
    if (!GST_IS_PIPELINE(element) || transition != GST_STATE_CHANGE_PLAYING_TO_PAUSED) return;
    stopping = true;
    g_usleep(20000);
}

}  // namespace

TEST(EngineStop, NoStreamPadIsMadeOnceTheStopHasBegun) {
    WebRtcPlugin::ensureInitialized();
    auto* tracer = static_cast<GstTracer*>(g_object_new(engine_watch_get_type(), nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(onElementNew));  // they hold it from here
    gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(onChangeState));
    gst_object_unref(tracer);
    constexpr int kRuns = 30;
    int opened = 0;
    for (int run = 0; run < kRuns; ++run) {
        stopping = false;
        const std::atomic<bool> stop{false};
        opened += EngineRehearsal::run(stop, 20s);
    }
    EXPECT_EQ(opened, kRuns);
    EXPECT_GT(padsMade, 0);  // the watch sees the streams' pads
    EXPECT_EQ(padsMadeWhileStopping, 0);
}
