// Transport-wide feedback: every packet in exactly one feedback, lost ones as not received, the
// arrival times as sent; and on a real RTP session, the packets lost between two feedbacks and the
// last ones before a pause reported too.
#include "webrtc/transport_feedback.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

using korvalen::webrtc::TransportFeedback;

namespace {

// What one feedback says: sequence number -> arrival in microseconds from its reference time
// (nullopt: not received).
struct Parsed {
    uint8_t count = 0;
    std::map<int, std::optional<int64_t>> packets;  // by sequence number, unwrapped around base
};

std::optional<Parsed> parseFci(const uint8_t* fci, size_t size) {
    if (size < 8) return std::nullopt;
    Parsed parsed;
    const int base = fci[0] << 8 | fci[1];
    const int total = fci[2] << 8 | fci[3];
    const int64_t reference = int64_t(fci[4] << 16 | fci[5] << 8 | fci[6]) * 64'000;
    parsed.count = fci[7];
    std::vector<int> statuses;
    size_t at = 8;
    while (int(statuses.size()) < total) {
        if (at + 2 > size) return std::nullopt;
        const unsigned chunk = unsigned(fci[at] << 8 | fci[at + 1]);
        at += 2;
        if (!(chunk & 0x8000)) {
            for (unsigned i = 0; i < (chunk & 0x1FFF) && int(statuses.size()) < total; ++i) statuses.push_back(int(chunk >> 13 & 3));
        } else if (!(chunk & 0x4000)) {
            for (int i = 0; i < 14 && int(statuses.size()) < total; ++i) statuses.push_back(int(chunk >> (13 - i) & 1));
        } else {
            for (int i = 0; i < 7 && int(statuses.size()) < total; ++i) statuses.push_back(int(chunk >> (12 - 2 * i) & 3));
        }
    }
    int64_t time = reference;
    for (int i = 0; i < total; ++i) {
        std::optional<int64_t> arrival;
        if (statuses[size_t(i)] == 1 || statuses[size_t(i)] == 2) {
            const bool small = statuses[size_t(i)] == 1;
            if (at + (small ? 1 : 2) > size) return std::nullopt;
            const int delta = small ? fci[at] : int16_t(uint16_t(fci[at] << 8 | fci[at + 1]));
            at += small ? 1 : 2;
            time += int64_t(delta) * 250;
            arrival = time;
        }
        parsed.packets[base + i] = arrival;
    }
    return parsed;
}

struct Arrival {
    int seq;          // -1: the feedback is taken here
    int64_t atUs = 0;
};

struct Case {
    const char* name;
    std::vector<Arrival> steps;
    std::vector<int> lost;       // reported as not received
    int feedbacks;               // how many came out
};

}  // namespace

TEST(TransportFeedback, EveryPacketInExactlyOneFeedback) {
    constexpr int kTake = -1;
    const std::vector<Case> cases = {
        {"no loss", {{0, 1000}, {1, 2000}, {2, 2500}, {kTake}}, {}, 1},
        {"a loss just after a feedback is in the next one",
         {{0, 1000}, {1, 2000}, {kTake}, {3, 5000}, {4, 6000}, {kTake}}, {2}, 2},
        {"nothing since the last feedback: none", {{0, 1000}, {kTake}, {kTake}}, {}, 1},
        {"across the sequence number's wrap", {{65534, 1000}, {65535, 1100}, {kTake}, {1, 1300}, {kTake}}, {65536}, 2},
        {"a packet after its loss was reported stays reported lost",
         {{10, 1000}, {12, 1200}, {kTake}, {11, 1300}, {13, 1400}, {kTake}}, {11}, 2},
        {"a pause of a second: a large delta", {{0, 1000}, {1, 1'001'000}, {kTake}}, {}, 1},
        {"a long run lost", {{0, 1000}, {900, 50'000}, {kTake}}, {}, 1},  // 899 lost, checked below
        {"over 400 packets: in two feedbacks", {}, {}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Arrival> steps = c.steps;
        if (steps.empty()) {
            for (int i = 0; i < 450; ++i) steps.push_back({i, 1000 + i * 100});
            steps.push_back({kTake});
            steps.push_back({kTake});
        }
        TransportFeedback feedback;
        std::map<int, int64_t> sent;  // unwrapped seq -> arrival
        std::map<int, std::optional<int64_t>> reported;
        int feedbacks = 0, unwrapBase = 0, last = -1;
        for (const Arrival& step : steps) {
            if (step.seq != kTake) {
                feedback.received(uint16_t(step.seq), step.atUs);
                int seq = step.seq;
                if (last >= 0 && seq < (last & 0xFFFF) - 30000) unwrapBase += 65536;
                seq += unwrapBase;
                last = seq;
                sent.emplace(seq, step.atUs);
                continue;
            }
            const auto fci = feedback.take();
            if (!fci) continue;
            const auto parsed = parseFci(fci->data(), fci->size());
            ASSERT_TRUE(parsed) << c.name;
            EXPECT_EQ(parsed->count, uint8_t(feedbacks)) << c.name;
            ++feedbacks;
            for (const auto& [seq, arrival] : parsed->packets) {
                int unwrapped = seq;
                if (!reported.empty() && unwrapped < reported.rbegin()->first - 30000) unwrapped += 65536;
                EXPECT_FALSE(reported.count(unwrapped)) << c.name << ": " << unwrapped << " twice";
                reported[unwrapped] = arrival;
            }
        }
        EXPECT_EQ(feedbacks, c.feedbacks) << c.name;
        ASSERT_FALSE(reported.empty()) << c.name;
        // One contiguous range from the first packet to the last received, nothing twice.
        EXPECT_EQ(reported.rbegin()->first - reported.begin()->first + 1, int(reported.size())) << c.name;
        EXPECT_EQ(reported.begin()->first, sent.begin()->first) << c.name;
        std::set<int> lost;
        for (const auto& [seq, arrival] : reported) {
            if (!arrival) {
                lost.insert(seq);
                continue;
            }
            ASSERT_TRUE(sent.count(seq)) << c.name << ": " << seq;
            // Arrival times relative to the first as sent, to the 250 us unit.
            const int64_t expected = sent.at(seq) - sent.begin()->second;
            const int64_t got = *arrival - *reported.begin()->second;
            EXPECT_NEAR(double(got), double(expected), 250.0 * double(reported.size())) << c.name << ": " << seq;
        }
        if (c.name == std::string("a long run lost")) {
            EXPECT_EQ(lost.size(), 899u);
        } else {
            EXPECT_EQ(lost, std::set<int>(c.lost.begin(), c.lost.end())) << c.name;
        }
    }
}

TEST(TransportFeedback, ExtensionIdFromTheDescription) {
    const char* uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    EXPECT_EQ(TransportFeedback::extensionId(std::string("v=0\r\na=extmap:3 ") + uri + "\r\n"), 3);
    EXPECT_EQ(TransportFeedback::extensionId(std::string("a=extmap:1 urn:x\r\na=extmap:5/recvonly ") + uri + "\r\n"), 5);
    EXPECT_EQ(TransportFeedback::extensionId("a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), std::nullopt);
    EXPECT_EQ(TransportFeedback::extensionId(std::string("a=extmap:15 ") + uri + "\r\n"), std::nullopt);  // two-byte ids
    EXPECT_EQ(TransportFeedback::extensionId(std::string("a=extmap:x ") + uri + "\r\n"), std::nullopt);
}

// ---- on a real RTP session --------------------------------------------------------------------

namespace {

constexpr int kExtension = 3;

GstBuffer* rtpPacket(uint16_t seq, uint16_t transportSeq) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(100, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, uint32_t(seq) * 3000);
    const uint8_t value[2] = {uint8_t(transportSeq >> 8), uint8_t(transportSeq)};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, kExtension, value, 2);
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
}

// The transport-wide feedback an rtpbin sends while packets 0..N-1 come, but for `dropped`, with
// a pause after the last one.
std::map<int, bool> feedbackOfSession(bool ours, int n, const std::set<int>& dropped) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* rtpbin = gst_element_factory_make("rtpbin", nullptr);
    GstElement* rtpSink = gst_element_factory_make("fakesink", nullptr);
    GstElement* rtcpSink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
        "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    g_object_set(rtcpSink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0, nullptr);
    g_object_set(rtpSink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, rtpbin, rtpSink, rtcpSink, nullptr);
    GstPad* recv = gst_element_request_pad_simple(rtpbin, "recv_rtp_sink_0");
    GstPad* sourcePad = gst_element_get_static_pad(source, "src");
    gst_pad_link(sourcePad, recv);
    GstPad* rtcpOut = gst_element_request_pad_simple(rtpbin, "send_rtcp_src_0");
    GstPad* rtcpSinkPad = gst_element_get_static_pad(rtcpSink, "sink");
    gst_pad_link(rtcpOut, rtcpSinkPad);
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer sink) {
                         GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
                         if (!gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
                         gst_object_unref(sinkPad);
                     }),
                     rtpSink);
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    g_object_set(session, "rtcp-min-interval", guint64(20 * GST_MSECOND), "twcc-feedback-interval",
                 guint64(50 * GST_MSECOND), nullptr);
    g_object_unref(session);
    if (ours) TransportFeedback::attachToRtpBin(rtpbin, kExtension);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    for (int i = 0; i < n; ++i) {
        if (!dropped.count(i)) {
            GstBuffer* buffer = rtpPacket(uint16_t(1000 + i), uint16_t(i));
            GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GstClockTime(i) * 5 * GST_MSECOND;
            gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        }
        g_usleep(5000);  // a packet every 5 ms, as they come
    }
    // The pause: whatever is owed must come without another packet. Reports are read until one
    // covers the last packet, or for a few seconds.
    std::map<int, bool> reported;  // seq -> received
    for (int tries = 0; tries < 300 && !reported.count(n - 1); ++tries) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(rtcpSink), 20 * GST_MSECOND);
        if (!sample) continue;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            for (size_t at = 0; at + 4 <= map.size;) {
                const size_t length = (size_t(map.data[at + 2] << 8 | map.data[at + 3]) + 1) * 4;
                if (at + length > map.size) break;
                if (map.data[at + 1] == 205 && (map.data[at] & 0x1F) == 15 && length > 12)
                    if (const auto parsed = parseFci(map.data + at + 12, length - 12))
                        for (const auto& [seq, arrival] : parsed->packets) reported[seq] = arrival.has_value();
                at += length;
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_element_release_request_pad(rtpbin, recv);
    gst_element_release_request_pad(rtpbin, rtcpOut);
    for (GstPad* pad : {recv, sourcePad, rtcpOut, rtcpSinkPad}) gst_object_unref(pad);
    gst_object_unref(pipeline);
    return reported;
}

}  // namespace

TEST(TransportFeedback, RtpSessionReportsEveryLossAndThePacketsBeforeAPause) {
    gst_init(nullptr, nullptr);
    // Every tenth packet lost: at 5 ms a packet and a feedback every 50 ms, some fall just after
    // a feedback; the run ends on received packets, then nothing comes.
    std::set<int> dropped;
    for (int i = 5; i < 120; i += 10) dropped.insert(i);
    const auto reported = feedbackOfSession(true, 125, dropped);
    for (int i = 0; i < 125; ++i) {
        ASSERT_TRUE(reported.count(i)) << "packet " << i << " in no feedback";
        EXPECT_EQ(reported.at(i), !dropped.count(i)) << "packet " << i;
    }
}
