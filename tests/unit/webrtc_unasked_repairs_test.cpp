// Retransmissions the jitter buffer did not ask for: one just ahead of every packet seen goes in as
// a first arrival, so a picture whose last packet came only as the sender's own resend is whole at once.
#include "webrtc/jitter_buffer.h"
#include "webrtc/media_shared.h"
#include "webrtc/unasked_repairs.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using korvalen::webrtc::JitterBuffer;
using korvalen::webrtc::MediaShared;
using korvalen::webrtc::UnaskedRepairs;

namespace {

struct Packet {
    uint16_t seq;
    bool retransmission;
};

struct Case {
    const char* name;
    std::vector<Packet> before;
    Packet packet;
    bool passAsFirst;
};

}  // namespace

TEST(UnaskedRepairs, PassesOnlyARetransmissionJustAheadOfEveryPacketSeen) {
    const std::vector<Case> cases = {
        {"the newest packet resent, its first sending lost", {{100, false}, {101, false}}, {102, true}, true},
        {"a few ahead: the jitter buffer then asks for the ones between", {{100, false}}, {105, true}, true},
        {"across the wrap", {{65534, false}, {65535, false}}, {0, true}, true},
        {"a repair of a gap it saw (asked for)", {{100, false}, {102, false}}, {101, true}, false},
        {"a copy of the newest it has", {{100, false}, {101, false}}, {101, true}, false},
        {"a first sending is its own", {{100, false}}, {101, false}, false},
        {"too far ahead to be a resend of the newest", {{100, false}}, {uint16_t(101 + UnaskedRepairs::kMaxAhead), true}, false},
        {"a retransmission before any packet", {}, {100, true}, false},
        {"after a passed one, the next resend is ahead of it", {{100, false}, {101, true}}, {102, true}, true},
        {"a packet passed counts as seen", {{100, false}, {101, true}}, {101, true}, false},
    };
    for (const Case& c : cases) {
        UnaskedRepairs repairs;
        for (const Packet& p : c.before) repairs.passAsFirst(p.seq, p.retransmission);
        EXPECT_EQ(repairs.passAsFirst(c.packet.seq, c.packet.retransmission), c.passAsFirst) << c.name;
    }
}

namespace {

GstBuffer* rtpPacket(uint16_t seq, uint32_t ts, bool marker, bool retransmission) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(100, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, ts);
    gst_rtp_buffer_set_marker(&rtp, marker);
    gst_rtp_buffer_unmap(&rtp);
    if (retransmission) GST_BUFFER_FLAG_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
    return buffer;
}

// The sequence number of the next packet out of the jitter buffer; -1 when none came in waitMs.
int nextOut(GstElement* sink, int waitMs) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GstClockTime(waitMs) * GST_MSECOND);
    if (!sample) return -1;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    int seq = -1;
    if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
        seq = gst_rtp_buffer_get_seq(&rtp);
        gst_rtp_buffer_unmap(&rtp);
    }
    gst_sample_unref(sample);
    return seq;
}

}  // namespace

// A real rtpjitterbuffer with the receive path's settings and probes: the last packet of a picture
// was lost and came as the sender's own resend before any later packet. The jitter buffer would
// drop it (no request of its own for it) and hold the picture until the next one showed the gap.
TEST(UnaskedRepairs, TheJitterBufferTakesTheResentLastPacketOfAPictureAtOnce) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
        "! rtpjitterbuffer name=jb ! appsink name=sink sync=false",
        &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* jitterBuffer = gst_bin_get_by_name(GST_BIN(pipeline), "jb");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    JitterBuffer::configure(jitterBuffer, 0x1234, std::make_shared<MediaShared>());
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    for (uint16_t seq = 100; seq < 103; ++seq) {
        gst_app_src_push_buffer(GST_APP_SRC(source), rtpPacket(seq, 3000, false, false));
        EXPECT_EQ(nextOut(sink, 3000), seq);
    }
    // 103, the picture's last, lost; the sender resends it as padding. Well within the jitter
    // buffer's second of latency it is out: without the change it never was.
    gst_app_src_push_buffer(GST_APP_SRC(source), rtpPacket(103, 3000, true, true));
    EXPECT_EQ(nextOut(sink, 3000), 103);
    // The next picture follows as usual.
    gst_app_src_push_buffer(GST_APP_SRC(source), rtpPacket(104, 6000, false, false));
    EXPECT_EQ(nextOut(sink, 3000), 104);

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(jitterBuffer);
    gst_object_unref(source);
    gst_object_unref(pipeline);
}
