// What a broken or hostile agent's media may do to a working session, against the real test server
// and the test agent made hostile (POST /test/agent/media): units the H.264 parser breaks on,
// a VP8 key frame that claims 16383 x 16383, a new SSRC every 3 packets, garbage
// SRTP from the agent's address. Each time the program lives, its threads stay bounded, and once
// the fault ends the picture comes again and input reaches the agent. How much memory and time
// each costs is printed (resident memory, threads, how late the UI thread ran), not asserted.
//
// Peer connections run only in a namespace whose one interface is the loopback one; started by
// hand as root, the program moves itself into a fresh one.
#include "screens/session_screen.h"
#include "support/async.h"
#include "support/live_session.h"
#include "support/figures.h"
#include "support/loopback_namespace.h"
#include "support/testbed_runner.h"
#include "webrtc/peer_connection.h"
#include "webrtc/receive_chain.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::LoopbackNamespace;
using korvalen::test::number;
using korvalen::test::statusValue;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;

namespace {

[[maybe_unused]] const bool isolated = korvalen::test::LoopbackNamespace::enterPrivate();


class HostileMedia : public test::LiveSessionTest {
protected:
    void SetUp() override {
        LiveSessionTest::SetUp();
        if (IsSkipped()) return;
        bringAgentBack();
    }
    void TearDown() override {
        if (state) state->disconnectSession();
        state.reset();
        test::spin(300ms);
    }

    // The video figures of the stream whose frames are decoded, and how many inbound video
    // streams the report lists.
    struct Video {
        double framesDecoded = 0, pliCount = 0;
        int inbound = 0;
    };
    Video video() {
        Video v;
        for (const auto& s : await(state->peerConnection()->getStats())) {
            if (s.type != "inbound-rtp" || s.values.value("kind", std::string()) != "video") continue;
            ++v.inbound;
            if (s.values.contains("framesDecoded")) {
                v.framesDecoded = std::max(v.framesDecoded, number(s.values, "framesDecoded"));
                v.pliCount = std::max(v.pliCount, number(s.values, "pliCount"));
            }
        }
        return v;
    }
    // Whether count more pictures are decoded within the time (the agent sends 30 a second when
    // the machine keeps up).
    bool picturesCome(double count, std::chrono::seconds limit = 10s) {
        const double before = video().framesDecoded;
        return waitUntil([&] { return video().framesDecoded - before >= count; }, limit);
    }
    Json fault(const char* kind, double rate, double seconds) {
        return testbed->post("/test/agent/media", Json{{"kind", kind}, {"rate", rate}, {"seconds", seconds}});
    }
    bool clickReachesTheAgent() {
        const size_t before = received().size();
        clickAndType();
        return waitUntil([&] {
            const auto got = received();
            return std::any_of(got.begin() + std::ptrdiff_t(std::min(before, got.size())), got.end(),
                               [](const Json& m) { return m.value("code", "") == "KeyA"; });
        }, 10s);
    }
    // The fault for its time, then: the program and session live, the picture comes again, the
    // threads stayed within a few of the session's own.
    void survives(const char* kind, double rate, double seconds) {
        open(QSizeF(1280, 720));
        ASSERT_TRUE(controlling()) << history();
        test::spin(1s);
        const long before = statusValue("Threads:"), rssBefore = statusValue("VmRSS:");
        // How late the UI thread runs a 10 ms timer, the worst case while the fault lasts (a figure).
        QElapsedTimer sinceTick;
        qint64 latest = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            latest = std::max(latest, sinceTick.restart() - 10);
        });
        const Json started = fault(kind, rate, seconds);
        ASSERT_TRUE(started.value("ok", false)) << started.dump();
        sinceTick.start();
        tick.start(10);
        long most = before, rssMost = rssBefore;
        for (int i = 0; i < int(seconds * 10) + 10; ++i) {
            test::spin(100ms);
            most = std::max(most, statusValue("Threads:"));
            rssMost = std::max(rssMost, statusValue("VmRSS:"));
        }
        tick.stop();
        const bool pictures = picturesCome(30);
        const Video after = video();
        const long sent = testbed->get("/test/state")["agent"].value("media_fault_sent", 0L);
        std::cout << kind << " at " << rate << "/s for " << seconds << " s: " << sent << " packets; threads " << before
                  << " → at most " << most << "; RSS " << rssBefore / 1024 << " → at most " << rssMost / 1024
                  << " MB, " << statusValue("VmRSS:") / 1024 << " MB after; the UI thread at most " << latest
                  << " ms late; 30 pictures after it " << (pictures ? "came" : "did not come") << "; "
                  << after.inbound << " inbound video streams; " << history() << "\n";
        EXPECT_GT(sent, 0);
        EXPECT_LE(most - before, 8);
        EXPECT_TRUE(pictures);
        EXPECT_LE(after.inbound, 2);  // the stream and its retransmissions
        EXPECT_EQ(state->statusText(), "控制中");
        EXPECT_TRUE(clickReachesTheAgent());
    }
};

TEST_F(HostileMedia, SubsetSpsAndExtensionUnitsNeverReachTheParser) { survives("h264-subset-sps", 300, 5); }

TEST_F(HostileMedia, ANewSsrcEveryThreePacketsGetsNoStreamOfItsOwn) { survives("new-ssrcs", 3000, 5); }

TEST_F(HostileMedia, GarbageSrtpFromTheAgentsAddressLeavesNothingBehind) { survives("garbage-srtp", 5000, 5); }

// A VP8 stream.
class HostileVp8 : public HostileMedia {
protected:
    static void SetUpTestSuite() {
        if (LoopbackNamespace::only() && TestbedRunner::engineAvailable())
            testbed = std::make_unique<TestbedRunner>(QStringList{"--codec", "vp8", "--width", "640", "--height", "360"});
    }
};

// The key frame is refused before the decoder; the pictures after it refer to it, so a key frame
// is asked for, and the picture comes again long before the sender's own next one (aiortc's VP8
// encoder makes one every 3,000 pictures).
TEST_F(HostileVp8, AfterARefusedKeyFrameAKeyFrameIsAskedForAndThePictureComesAgain) {
    open(QSizeF(1280, 720));
    ASSERT_TRUE(controlling()) << history();
    test::spin(1s);
    const Video before = video();
    const Json started = fault("vp8-oversized-key-frame", 1, 2);
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_EQ(started.value("codec", ""), "video/VP8");
    test::spin(1s);
    const bool pictures = picturesCome(10);
    const Video after = video();
    std::cout << "oversized VP8 key frame: PLIs " << before.pliCount << " → " << after.pliCount
              << "; 10 pictures after it " << (pictures ? "came" : "did not come") << "\n";
    EXPECT_GT(after.pliCount, before.pliCount);
    EXPECT_TRUE(pictures);
    EXPECT_EQ(state->renderer()->videoWidth(), 640);
    EXPECT_TRUE(clickReachesTheAgent());
}

}  // namespace

// ---- VP9: the picture's size from the stream itself ----------------------------------------------


namespace {

struct EncodedFrame {
    std::vector<uint8_t> data;
    bool keyFrame;
};

// 64 x 64 VP9 pictures from the real encoder, one frame each (no hidden alt-ref frames).
std::vector<EncodedFrame> vp9Frames(int count) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("videotestsrc num-buffers=" + std::to_string(count) +
         " ! video/x-raw,format=I420,width=64,height=64,framerate=30/1 ! vp9enc deadline=1 lag-in-frames=0 keyframe-max-dist=1000"
         " ! appsink name=out sync=false").c_str(), &error);
    if (!pipeline) {
        g_clear_error(&error);
        return {};
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<EncodedFrame> frames;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        frames.push_back({std::vector<uint8_t>(map.data, map.data + map.size), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return frames;
}

// A profile 0 key frame's header with another frame size: frame_width_minus_1 and
// frame_height_minus_1 are the 16-bit fields at bit 36 and 52.
bool resize(EncodedFrame& frame, int width, int height) {
    auto& d = frame.data;
    if (d.size() < 9 || (d[0] & 0xf0) != 0x80 || d[1] != 0x49 || d[2] != 0x83 || d[3] != 0x42) return false;
    auto put = [&](int bit, int bits, uint32_t value) {
        for (int i = 0; i < bits; ++i) {
            const int at = bit + i;
            const bool one = (value >> (bits - 1 - i)) & 1;
            d[size_t(at / 8)] = uint8_t(one ? d[size_t(at / 8)] | (0x80 >> (at % 8)) : d[size_t(at / 8)] & ~(0x80 >> (at % 8)));
        }
    };
    put(36, 16, uint32_t(width - 1));
    put(52, 16, uint32_t(height - 1));
    return true;
}

// The width a profile 0 key frame's header gives; 0 for any other frame.
int widthOf(const EncodedFrame& frame) {
    const auto& d = frame.data;
    if (d.size() < 9 || (d[0] & 0xfc) != 0x80 || d[1] != 0x49 || d[2] != 0x83 || d[3] != 0x42) return 0;
    uint32_t value = 0;
    for (int bit = 36; bit < 52; ++bit) value = value << 1 | ((d[size_t(bit / 8)] >> (7 - bit % 8)) & 1);
    return int(value) + 1;
}

}  // namespace

// A VP9 key frame that says 16383 x 16383, with no scalability structure (so the depayloader gives
// no size): the parser reads the size and the picture is refused before the decoder; the stream's
// next key frame at 64 x 64 is decoded.
TEST(HostileVp9, AnOversizedPictureNeverReachesTheDecoderAndTheNextKeyFrameIsShown) {
    gst_init(nullptr, nullptr);
    auto frames = vp9Frames(40);
    if (frames.size() < 40 || !gst_element_factory_find("vp9dec")) GTEST_SKIP() << "no VP9 encoder or decoder";
    ASSERT_TRUE(frames[0].keyFrame);
    EncodedFrame oversized = frames[0];
    ASSERT_TRUE(resize(oversized, 16383, 16383));
    // The fake key frame, the stream's pictures after it, a real key frame, its pictures.
    std::vector<EncodedFrame> stream{oversized};
    stream.insert(stream.end(), frames.begin() + 1, frames.begin() + 10);
    stream.push_back(frames[0]);
    stream.insert(stream.end(), frames.begin() + 1, frames.begin() + 20);

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)VP9,payload=(int)98");
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    // The chain is linked to a pad whose caps are known at once, as webrtcbin's are.
    GstElement* typed = gst_element_factory_make("capsfilter", nullptr);
    g_object_set(typed, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), source, typed, nullptr);
    ASSERT_TRUE(gst_element_link(source, typed));
    auto media = std::make_shared<webrtc::MediaShared>();
    int pictures = 0, widest = 0;
    std::atomic<int> largest{0}, fed{0};  // written on the decoder's thread
    auto mailbox = std::make_shared<webrtc::FrameMailbox>([] {});
    media->frames->attach(mailbox);
    GstPad* pad = gst_element_get_static_pad(typed, "src");
    ASSERT_TRUE(webrtc::ReceiveChain::link(pipeline, pad, true, media));
    gst_object_unref(pad);
    // The widest picture the decoder was set up for, from its output caps.
    GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        const char* klass = gst_element_class_get_metadata(GST_ELEMENT_GET_CLASS(element), GST_ELEMENT_METADATA_KLASS);
        if (klass && std::string(klass).find("Decoder") != std::string::npos) {
            GstPad* out = gst_element_get_static_pad(element, "src");
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                    GstCaps* c = nullptr;
                    gst_event_parse_caps(event, &c);
                    int width = 0;
                    gst_structure_get_int(gst_caps_get_structure(c, 0), "width", &width);
                    auto& most = *static_cast<std::atomic<int>*>(data);
                    most.store(std::max(most.load(), width));
                }
                return GST_PAD_PROBE_OK;
            }, &largest, nullptr);
            gst_object_unref(out);
            // The widest key frame given to it, from the frame's own header.
            GstPad* in = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstMapInfo map;
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
                EncodedFrame frame{std::vector<uint8_t>(map.data, map.data + map.size), true};
                gst_buffer_unmap(buffer, &map);
                if (const int width = widthOf(frame)) {
                    auto& most = *static_cast<std::atomic<int>*>(data);
                    most.store(std::max(most.load(), width));
                }
                return GST_PAD_PROBE_OK;
            }, &fed, nullptr);
            gst_object_unref(in);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    uint16_t sequence = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        const auto& frame = stream[i];
        ASSERT_LT(frame.data.size(), 1200u);  // one packet each
        GstBuffer* packet = gst_rtp_buffer_new_allocate(guint(frame.data.size() + 1), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_seq(&rtp, sequence++);
        gst_rtp_buffer_set_timestamp(&rtp, guint32(i * 3000));
        gst_rtp_buffer_set_ssrc(&rtp, 0x5678);
        gst_rtp_buffer_set_payload_type(&rtp, 98);
        gst_rtp_buffer_set_marker(&rtp, TRUE);
        auto* payload = static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        payload[0] = uint8_t((frame.keyFrame ? 0 : 0x40) | 0x0c);  // P for a predicted picture; B, E: the whole frame
        std::memcpy(payload + 1, frame.data.data(), frame.data.size());
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(packet) = i * GST_SECOND / 30;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), packet), GST_FLOW_OK);
        waitUntil([&] {
            if (auto picture = mailbox->take()) {
                ++pictures;
                widest = std::max(widest, picture->frame.width());
            }
            return false;
        }, 30ms);
    }
    waitUntil([&] {
        if (auto picture = mailbox->take()) ++pictures;
        return false;
    }, 500ms);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::cout << "VP9: " << pictures << " pictures shown, the widest " << widest << ", the widest decoded "
              << largest.load() << ", the widest given to the decoder " << fed.load() << "\n";
    EXPECT_GT(pictures, 10);
    EXPECT_EQ(fed.load(), 64);
    EXPECT_EQ(widest, 64);
    EXPECT_EQ(largest.load(), 64);
}
