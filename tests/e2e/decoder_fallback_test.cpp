// A hardware video decoder that opens and then fails in the running session: the stream changes to
// the software decoder and the picture comes. Against the real test agent and the real receive
// pipeline; the machine has no hardware decoder, so this program registers its own "vah264dec": the
// software decoder inside a bin, made to fail in one of the ways a hardware one does.
//
// Peer connections run only in a namespace whose one interface is the loopback one; started by
// hand as root, the program moves itself into a fresh one.
#include "support/async.h"
#include "support/loopback_namespace.h"
#include "support/testbed_runner.h"

#include "services/api_client.h"
#include "services/session_link.h"
#include "webrtc/media_stream.h"
#include "webrtc/video_renderer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace korvalen;
using namespace korvalen::webrtc;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Started by hand as root: move into a loopback-only namespace before main.
[[maybe_unused]] const bool isolated = korvalen::test::LoopbackNamespace::enter();

// ---- the stand-in hardware decoder ------------------------------------------------------------

enum class Failure { None, RefusesCaps, ErrorAndFlowError, SwallowsInput };

// How the next decoder made behaves, and when it first misbehaved (steady-clock ns, 0: not yet).
std::atomic<Failure> gFailure{Failure::None};
std::atomic<int64_t> gFailedAt{0};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void markFailure() {
    int64_t none = 0;
    gFailedAt.compare_exchange_strong(none, nowNs());
}

struct StandInDecoder {
    GstBin parent;
    Failure failure;
};
struct StandInDecoderClass {
    GstBinClass parent;
};

G_DEFINE_TYPE(StandInDecoder, stand_in_decoder, GST_TYPE_BIN)

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

Failure failureOf(GstObject* parent) { return reinterpret_cast<StandInDecoder*>(parent)->failure; }

GstFlowReturn standInChain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    switch (failureOf(parent)) {
    case Failure::ErrorAndFlowError:
        markFailure();
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(parent, RESOURCE, FAILED, ("decoding device lost"), (nullptr));
        return GST_FLOW_ERROR;
    case Failure::SwallowsInput:
        if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) markFailure();
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    default: return gst_proxy_pad_chain_default(pad, parent, buffer);
    }
}

gboolean standInEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS && failureOf(parent) == Failure::RefusesCaps) {
        markFailure();
        gst_event_unref(event);
        return FALSE;
    }
    return gst_pad_event_default(pad, parent, event);
}

void stand_in_decoder_class_init(StandInDecoderClass* klass) {
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "Stand-in hardware H.264 decoder", "Codec/Decoder/Video/Hardware",
                                          "The software decoder, failing on request", "Korvalen tests");
}

void stand_in_decoder_init(StandInDecoder* self) {
    self->failure = gFailure.load();
    GstElement* inner = gst_element_factory_make("avdec_h264", nullptr);
    gst_bin_add(GST_BIN(self), inner);
    GstPad* innerSink = gst_element_get_static_pad(inner, "sink");
    GstPad* innerSrc = gst_element_get_static_pad(inner, "src");
    GstPad* sink = gst_ghost_pad_new_from_template("sink", innerSink, gst_static_pad_template_get(&sinkTemplate));
    GstPad* src = gst_ghost_pad_new_from_template("src", innerSrc, gst_static_pad_template_get(&srcTemplate));
    gst_pad_set_chain_function(sink, standInChain);
    gst_pad_set_event_function(sink, standInEvent);
    gst_element_add_pad(GST_ELEMENT(self), sink);
    gst_element_add_pad(GST_ELEMENT(self), src);
    gst_object_unref(innerSink);
    gst_object_unref(innerSrc);
}

// ---- one session with the agent ----------------------------------------------------------------

// The application's own wire to the agent (SessionLink, as the session screen opens it); counts
// the pictures that reach the view.
struct Session {
    RTCVideoRenderer renderer;
    QVideoSink sink;
    int pictures = 0;
    int64_t firstPictureNs = 0;
    SessionLink link{SessionLinkOptions::session()};  // the first to go: the peer connection before the renderer

    explicit Session(TestbedRunner& testbed) {
        QObject::connect(&link, &SessionLink::videoTrack, &link, [this](MediaStream* stream) {
            if (stream) renderer.setSrcObject(stream);
        });
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [this](const QVideoFrame&) {
            if (pictures++ == 0) firstPictureNs = nowNs();
        });
        renderer.initialize();
        renderer.setVideoSink(&sink);
        link.open(await(ApiClient::createSession(testbed.server, testbed.code, testbed.password)));
        await(link.negotiate());
    }
    ~Session() { link.close(); }

    // The received video's statistics: the object with a decoder.
    Json inboundVideo() {
        for (const auto& stats : await(link.peerConnection()->getStats()))
            if (stats.type == QLatin1String("inbound-rtp") && stats.values.value("kind", "") == "video" &&
                stats.values.contains("decoderImplementation"))
                return stats.values;
        return Json::object();
    }
};

class DecoderFallback : public ::testing::TestWithParam<Failure> {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        // Asked for by name: the rank does not matter.
        gst_element_register(nullptr, "vah264dec", GST_RANK_NONE, stand_in_decoder_get_type());
    }
    void SetUp() override {
        if (!korvalen::test::LoopbackNamespace::only()) GTEST_SKIP() << "peer connections only in a loopback-only namespace";
        if (!TestbedRunner::engineAvailable()) GTEST_SKIP() << "no WebRTC engine";
        gFailedAt = 0;
    }
    static QStringList agentArguments() {
        return {QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240"),
                QStringLiteral("--fps"), QStringLiteral("30")};
    }
};

const char* nameOf(Failure failure) {
    switch (failure) {
    case Failure::RefusesCaps: return "RefusesCaps";
    case Failure::ErrorAndFlowError: return "ErrorAndFlowError";
    case Failure::SwallowsInput: return "SwallowsInput";
    default: return "None";
    }
}

TEST_P(DecoderFallback, TheSoftwareDecoderTakesOverAndThePictureKeepsComing) {
    gFailure = GetParam();
    TestbedRunner testbed(agentArguments());
    Session session(testbed);
    // The pictures come and keep coming: the failure did not stop the stream upstream.
    ASSERT_TRUE(waitUntil([&] { return session.pictures > 0; }, 20s)) << nameOf(GetParam());
    ASSERT_NE(gFailedAt.load(), 0) << "the stand-in decoder was not used";
    const int first = session.pictures;
    ASSERT_TRUE(waitUntil([&] { return session.pictures >= first + 60; }, 10s)) << session.pictures;
    std::printf("%s: first software picture %.0f ms after the failure\n", nameOf(GetParam()),
                double(session.firstPictureNs - gFailedAt.load()) / 1e6);
    const Json video = session.inboundVideo();
    EXPECT_EQ(video.value("decoderImplementation", ""), "avdec_h264") << video.dump();
    EXPECT_EQ(video.value("powerEfficientDecoder", true), false) << video.dump();
    EXPECT_GE(video.value("framesDecoded", 0.0), 60) << video.dump();
    // The new decoder asked the sender for a key frame.
    EXPECT_GE(video.value("pliCount", 0.0), 1) << video.dump();
}

INSTANTIATE_TEST_SUITE_P(FailureModes, DecoderFallback,
                         ::testing::Values(Failure::RefusesCaps, Failure::ErrorAndFlowError, Failure::SwallowsInput),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_F(DecoderFallback, AHealthyHardwareDecoderStays) {
    gFailure = Failure::None;
    TestbedRunner testbed(agentArguments());
    Session session(testbed);
    ASSERT_TRUE(waitUntil([&] { return session.pictures > 0; }, 20s));
    // Well past the point where a silent decoder would have been given up.
    ASSERT_TRUE(waitUntil([&] { return session.pictures >= 150; }, 15s)) << session.pictures;
    const Json video = session.inboundVideo();
    EXPECT_EQ(video.value("decoderImplementation", ""), "vah264dec") << video.dump();
    EXPECT_EQ(video.value("powerEfficientDecoder", false), true) << video.dump();
    std::printf("healthy: %.0f PLIs\n", video.value("pliCount", 0.0));
}

}  // namespace
