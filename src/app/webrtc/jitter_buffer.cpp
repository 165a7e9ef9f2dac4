#include "webrtc/jitter_buffer.h"

#include "platform/clock.h"
#include "webrtc/media_shared.h"
#include "webrtc/pad_probe.h"
#include "webrtc/repair_deadline.h"
#include "webrtc/unasked_repairs.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>

namespace korvalen::webrtc {

namespace {

using SharedMedia = std::shared_ptr<MediaShared>;

// Calls handle(buffer) for the buffer or each buffer of the list a probe sees.
template <typename Handle>
void eachBuffer(GstPadProbeInfo* info, Handle handle) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) handle(buffer);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) handle(gst_buffer_list_get(list, i));
    }
}

// Retransmission requests for a gap: the first at once, then again every round trip + 25 ms while
// it stays open (25 ms until a round trip is measured). A browser sender under loss answers a
// request with its next burst, 1-45 ms later, and drops one for a packet it still has queued, so
// asking again sooner repairs sooner and costs it nothing; the jitter buffer's own retry timeout
// (67 ms at the 15 fps a browser sends under 10 % loss) let two lost tries in a row hold a picture
// past 200 ms. The runs are in docs/webrtc-statistics.md, "Loss repair and key-frame requests".
constexpr int kRetryMarginMs = 25;

int retryTimeoutMs(int64_t roundTripUs) { return int(std::clamp<int64_t>(roundTripUs / 1000, 0, 1000)) + kRetryMarginMs; }

// The jitter buffer's input side: the packets' arrival, the retry timeout kept to the latest
// round trip, and the latency to what the path shows (RepairDeadline). Runs on the one thread that
// feeds the jitter buffer (its lock is not held here).
struct JitterBufferInput {
    SharedMedia media;
    int retryMs = kRetryMarginMs;
    std::optional<RepairDeadline> deadline;  // with the stream's first packet
    UnaskedRepairs unasked;
};

// A retransmission the jitter buffer cannot have asked for goes in as a first arrival (see
// UnaskedRepairs); every packet is shown to it, so it knows the newest.
void passUnaskedAsFirst(GstPadProbeInfo* info, UnaskedRepairs& unasked) {
    auto pass = [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
        const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        return unasked.passAsFirst(seq, GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION));
    };
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
        if (pass(buffer)) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_FLAG_UNSET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) {
            if (!pass(gst_buffer_list_get(list, i))) continue;
            list = gst_buffer_list_make_writable(list);
            GST_PAD_PROBE_INFO_DATA(info) = list;
            GST_BUFFER_FLAG_UNSET(gst_buffer_list_get_writable(list, i), GST_RTP_BUFFER_FLAG_RETRANSMISSION);
        }
    }
}

int clockRateOf(GstPad* pad) {
    int rate = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        if (gst_caps_get_size(caps) > 0) gst_structure_get_int(gst_caps_get_structure(caps, 0), "clock-rate", &rate);
        gst_caps_unref(caps);
    }
    return rate;
}

// Sets an integer property of the jitter buffer that pad belongs to.
template <typename Value>
void setOnJitterBuffer(GstPad* pad, const char* property, Value value) {
    if (GstElement* jitterBuffer = gst_pad_get_parent_element(pad)) {
        g_object_set(jitterBuffer, property, value, nullptr);
        gst_object_unref(jitterBuffer);
    }
}

GstPadProbeReturn onJitterBufferIn(GstPad* pad, GstPadProbeInfo* info, JitterBufferInput& input) {
    MediaShared& media = *input.media;
    const int64_t now = platform::steadyMicros();
    media.lastPacketUs = now;
    const int64_t roundTrip = media.roundTripUs.load();
    if (const int retry = retryTimeoutMs(roundTrip); retry != input.retryMs) {
        input.retryMs = retry;
        setOnJitterBuffer(pad, "rtx-retry-timeout", gint(retry));
    }
    // The clock rate from the caps when they came as an event; rtpbin may give the jitter buffer
    // its payload map by signal only: then 90 kHz, every video codec's.
    if (!input.deadline) input.deadline.emplace(clockRateOf(pad));
    input.deadline->setRoundTrip(roundTrip);
    passUnaskedAsFirst(info, input.unasked);
    eachBuffer(info, [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        media.meter->packetIn(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_payload_type(&rtp), ts, now);
        gst_rtp_buffer_unmap(&rtp);
        input.deadline->packet(ts, now);
    });
    // The jitter buffer reads its latency at each retry of a gap, so a wait that grows here is
    // the wait of the gaps already open too.
    if (const auto latency = input.deadline->update(now)) {
        media.latencyMs = *latency;
        setOnJitterBuffer(pad, "latency", guint(*latency));
    }
    return GST_PAD_PROBE_OK;
}

// The jitter buffer gave up on a packet (it pushes the event with its lock released): its count.
GstPadProbeReturn onGivenUp(GstPad* pad, GstPadProbeInfo* info, JitterBuffers::Count& count) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM || !gst_event_has_name(event, "GstRTPPacketLost"))
        return GST_PAD_PROBE_OK;
    if (GstElement* jitterBuffer = gst_pad_get_parent_element(pad)) {
        GstStructure* stats = nullptr;
        g_object_get(jitterBuffer, "stats", &stats, nullptr);
        guint64 lost = 0;
        if (stats && gst_structure_get_uint64(stats, "num-lost", &lost)) count->store(lost);
        if (stats) gst_structure_free(stats);
        gst_object_unref(jitterBuffer);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onJitterBufferOut(GstPad*, GstPadProbeInfo* info, SharedMedia& shared) {
    const MediaShared& media = *shared;
    const int64_t now = platform::steadyMicros();
    const double target = media.latencyMs.load() / 1000.0;
    eachBuffer(info, [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        const bool marker = gst_rtp_buffer_get_marker(&rtp);
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        media.meter->packetOut(ts, marker, GST_BUFFER_PTS(buffer), now, target);
    });
    return GST_PAD_PROBE_OK;
}

constexpr auto kBuffers = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

}  // namespace

JitterBuffers::Count JitterBuffers::add(uint32_t ssrc) {
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    std::lock_guard lock(_mutex);
    _counts.emplace_back(ssrc, count);
    while (_counts.size() > kMaxRemembered) _counts.pop_front();
    return count;
}

std::optional<uint64_t> JitterBuffers::packetsGivenUp(uint32_t ssrc) const {
    std::lock_guard lock(_mutex);
    for (auto it = _counts.rbegin(); it != _counts.rend(); ++it)
        if (it->first == ssrc) return it->second->load();
    return std::nullopt;
}

void JitterBuffer::configure(GstElement* jitterBuffer, uint32_t ssrc, const std::shared_ptr<MediaShared>& media) {
    // Start with the first packet instead of holding it for the whole latency; retransmission on
    // (with BUNDLE, webrtcbin 1.22.0 and 1.26.2 take do-nack from the last transceiver with a known
    // SSRC, so set it here on every version); no speculative requests for packets that were never
    // sent. A gap is asked for as soon as it is seen: the automatic delay (twice the jitter, ~20 ms
    // against a browser's paced bursts) cost a retry within the latency, and at 10 % loss 5-20
    // packets of 20 s stayed lost instead of none. Retries: see kRetryMarginMs. Packet-lost events
    // tell the key-frame requests (KeyFrameRequests) when the jitter buffer has given up.
    g_object_set(jitterBuffer, "latency", guint(RepairDeadline::kFloorUs / 1000), "do-retransmission", TRUE,
                 "rtx-next-seqnum", FALSE, "rtx-delay", gint(0), "rtx-retry-timeout", gint(kRetryMarginMs),
                 "rtx-min-retry-timeout", gint(kRetryMarginMs), "faststart-min-packets", guint(1), "do-lost", TRUE,
                 nullptr);
    GstPad* sink = gst_element_get_static_pad(jitterBuffer, "sink");
    GstPad* src = gst_element_get_static_pad(jitterBuffer, "src");
    addProbe<onJitterBufferIn>(sink, kBuffers, media);
    addProbe<onJitterBufferOut>(src, kBuffers, media);
    addProbe<onGivenUp>(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, media->jitterBuffers.add(ssrc));
    gst_object_unref(sink);
    gst_object_unref(src);
}

void JitterBuffer::keepRetransmissionReceiver(GstElement* element, const std::shared_ptr<MediaShared>& media) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (g_strcmp0(name, "rtprtxreceive") != 0) return;
    GstElement* expected = nullptr;
    gst_object_ref(element);
    if (!media->retransmissionReceiver.compare_exchange_strong(expected, element)) gst_object_unref(element);
}

void JitterBuffer::tuneSession(GstElement* webrtc) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
        // Transport-wide feedback every 50 ms: the default (per frame, as early RTCP) ramps a
        // congestion-controlled sender more slowly and delays the first picture.
        if (GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-feedback-interval")) {
            if (spec->value_type == G_TYPE_UINT64) g_object_set(session, "twcc-feedback-interval", guint64(50 * GST_MSECOND), nullptr);
        }
        // Feedback goes early once per regular report: regular reports at most 50 ms apart (the
        // default 5 s had every retransmission request after the first wait for the next one),
        // and an RTCP bandwidth of 400 kB/s, which lets early feedback follow early feedback ~3 ms
        // apart instead of 20-30 (a request went out 9 ms after its gap in the median, now 1 ms).
        // The runs are in docs/webrtc-statistics.md, "Loss repair and key-frame requests".
        g_object_set(session, "rtcp-min-interval", guint64(50 * GST_MSECOND), nullptr);
        g_object_set(session, "rtcp-fraction", 400000.0, nullptr);
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
}

}  // namespace korvalen::webrtc
