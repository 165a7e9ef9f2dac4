#include "webrtc/receive_chain.h"

#include "webrtc/h264_units.h"
#include "webrtc/key_frame_requests.h"
#include "webrtc/picture_packer.h"
#include "webrtc/repair_deadline.h"

#include "webrtc/gst_object.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <QVideoFrameFormat>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace korvalen::webrtc {

namespace {

struct Candidate {
    const char* factory;
    bool hardware;
};

std::vector<Candidate> decodersFor(const std::string& encoding) {
    if (encoding == "H264")
        return {{"vtdec_hw", true}, {"vtdec", true}, {"vah264dec", true}, {"vaapih264dec", true}, {"avdec_h264", false}};
    if (encoding == "VP8")
        return {{"vtdec_hw", true}, {"vavp8dec", true}, {"vaapivp8dec", true}, {"vp8dec", false}, {"avdec_vp8", false}};
    if (encoding == "VP9")
        return {{"vtdec_hw", true}, {"vavp9dec", true}, {"vaapivp9dec", true}, {"vp9dec", false}, {"avdec_vp9", false}};
    if (encoding == "AV1") return {{"vaav1dec", true}, {"dav1ddec", false}, {"av1dec", false}};
    return {};
}

const char* depayloaderFor(const std::string& encoding) {
    if (encoding == "H264") return "rtph264depay";
    if (encoding == "VP8") return "rtpvp8depay";
    if (encoding == "VP9") return "rtpvp9depay";
    if (encoding == "AV1") return "rtpav1depay";
    return nullptr;
}

// What reads the picture's size from the stream itself, between the depayloader and the decoder
// (see onFeederOut): the parser, or nothing for VP8, whose depayloader reads it from each key
// frame (the only VP8 frame that can change it). VP9's depayloader gives one only from the
// scalability structure, which a sender may leave out or fake (a stream said to be 640 x 360
// decoded at 16383 x 16383: 4.6 GB). Floating references in link order; none when a parser the
// codec needs is missing.
std::optional<std::vector<GstElement*>> parsersFor(const std::string& encoding) {
    if (encoding == "H264") {
        auto h264 = H264Units::makeParser();
        if (h264.empty()) return std::nullopt;
        return h264;
    }
    if (encoding == "VP9" || encoding == "AV1") {
        GstElement* parser = gst_element_factory_make(encoding == "VP9" ? "vp9parse" : "av1parse", nullptr);
        if (!parser) return std::nullopt;
        return std::vector<GstElement*>{parser};
    }
    return std::vector<GstElement*>{};
}

// ---- the jitter buffer ---------------------------------------------------------------------------

using SharedMedia = std::shared_ptr<MediaShared>;

void deleteMedia(gpointer data) { delete static_cast<SharedMedia*>(data); }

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
// it stays open (25 ms until a round trip is measured). A browser sender under loss paces its
// packets out in bursts 40 ms apart and answers a request with its next burst, so an answer comes
// 1-45 ms after the request; when the request or the answer was lost, asking again sooner is what
// repairs sooner. Such a sender drops a request for a packet it still has queued or has just sent,
// so the early tries cost it nothing: at 10 % loss it resent 0.73 packets per packet dropped, for
// us as for a browser receiver. The jitter buffer's own choice was the frame interval at the least
// (67 ms at the 15 fps a browser sends under 10 % loss), 100 ms at times, and two lost tries in a
// row then held a picture past 200 ms: a freeze.
constexpr int kRetryMarginMs = 25;

int retryTimeoutMs(int64_t roundTripUs) { return int(std::clamp<int64_t>(roundTripUs / 1000, 0, 1000)) + kRetryMarginMs; }

// The jitter buffer's input side: the packets' arrival, the retry timeout kept to the latest
// round trip, and the latency to what the path shows (RepairDeadline). Runs on the one thread that
// feeds the jitter buffer (its lock is not held here).
struct JitterBufferInput {
    SharedMedia media;
    int retryMs = kRetryMarginMs;
    std::optional<RepairDeadline> deadline;  // with the stream's first packet
};

int clockRateOf(GstPad* pad) {
    int rate = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        if (gst_caps_get_size(caps) > 0) gst_structure_get_int(gst_caps_get_structure(caps, 0), "clock-rate", &rate);
        gst_caps_unref(caps);
    }
    return rate;
}

GstPadProbeReturn onJitterBufferIn(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& input = *static_cast<JitterBufferInput*>(data);
    MediaShared& media = *input.media;
    const int64_t now = steadyMicros();
    media.lastPacketUs = now;
    const int64_t roundTrip = media.roundTripUs.load();
    if (const int retry = retryTimeoutMs(roundTrip); retry != input.retryMs) {
        input.retryMs = retry;
        if (GstElement* jitterBuffer = gst_pad_get_parent_element(pad)) {
            g_object_set(jitterBuffer, "rtx-retry-timeout", gint(retry), nullptr);
            gst_object_unref(jitterBuffer);
        }
    }
    // The clock rate from the caps when they came as an event; rtpbin may give the jitter buffer
    // its payload map by signal only: then 90 kHz, every video codec's.
    if (!input.deadline) input.deadline.emplace(clockRateOf(pad));
    if (input.deadline) input.deadline->setRoundTrip(roundTrip);
    eachBuffer(info, [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        media.meter->packetIn(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_payload_type(&rtp), ts, now);
        gst_rtp_buffer_unmap(&rtp);
        if (input.deadline) input.deadline->packet(ts, now);
    });
    // The jitter buffer reads its latency at each retry of a gap, so a wait that grows here is
    // the wait of the gaps already open too.
    if (const auto latency = input.deadline ? input.deadline->update(now) : std::nullopt) {
        media.latencyMs = *latency;
        if (GstElement* jitterBuffer = gst_pad_get_parent_element(pad)) {
            g_object_set(jitterBuffer, "latency", guint(*latency), nullptr);
            gst_object_unref(jitterBuffer);
        }
    }
    return GST_PAD_PROBE_OK;
}

// The jitter buffer gave up on a packet (it pushes the event with its lock released): its count.
GstPadProbeReturn onGivenUp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM || !gst_event_has_name(event, "GstRTPPacketLost"))
        return GST_PAD_PROBE_OK;
    if (GstElement* jitterBuffer = gst_pad_get_parent_element(pad)) {
        GstStructure* stats = nullptr;
        g_object_get(jitterBuffer, "stats", &stats, nullptr);
        guint64 lost = 0;
        if (stats && gst_structure_get_uint64(stats, "num-lost", &lost)) (*static_cast<JitterBuffers::Count*>(data))->store(lost);
        if (stats) gst_structure_free(stats);
        gst_object_unref(jitterBuffer);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onJitterBufferOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const MediaShared& media = **static_cast<SharedMedia*>(data);
    const int64_t now = steadyMicros();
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

// ---- the decode chain --------------------------------------------------------------------------

// Watches a stream's hardware decoder and, once it fails, puts the software decoder in its place.
// Failing: an ERROR from it, a fatal flow return through it, or no picture while kSilentLimit
// access units went in after a key frame (decode errors are only warnings to GstVideoDecoder, so a
// decoder that cannot decode may just swallow its input). One swap per stream: the software
// decoder is the last candidate, whatever it does next stays as it is.
class DecoderFallback {
public:
    // A conforming H.264 decoder may hold up to 16 frames before it outputs the first (the largest
    // decoded picture buffer, for a stream that does not signal its reordering); the software
    // decoder with slice threads holds none. Twice that stays clear of any healthy decoder and
    // still gives up within about a second at 60 fps, two at 30.
    static constexpr int kSilentLimit = 32;

    DecoderFallback(std::string encoding, GstElement* feeder, GstElement* decoder, GstElement* consumer,
                    std::shared_ptr<ReceiveMeter> meter, std::shared_ptr<FrameSource> frames)
        : _encoding(std::move(encoding)), _meter(std::move(meter)), _frames(std::move(frames)) {
        g_weak_ref_init(&_feeder, feeder);
        g_weak_ref_init(&_decoder, decoder);
        g_weak_ref_init(&_consumer, consumer);
    }
    ~DecoderFallback() {
        g_weak_ref_clear(&_feeder);
        g_weak_ref_clear(&_decoder);
        g_weak_ref_clear(&_consumer);
    }
    DecoderFallback(const DecoderFallback&) = delete;
    DecoderFallback& operator=(const DecoderFallback&) = delete;

    // Any thread. The swap itself waits for the next buffer from the depayloader.
    void fail() {
        int watching = kWatching;
        _state.compare_exchange_strong(watching, kFailed);
    }

    void accessUnitIn(bool keyFrame) {
        const int silent = _silentInputs.load();
        if (silent < 0) {
            if (keyFrame) _silentInputs.store(0);
        } else if (_silentInputs.fetch_add(1) + 1 > kSilentLimit) {
            fail();
        }
    }
    void pictureOut() { _silentInputs.store(-1); }

    // The depayloader's output goes on from here, on its streaming thread, the one thread that feeds
    // the parser: between two buffers nothing is in flight towards the decoder, so that is where it
    // is swapped. A fatal flow return from a failing decoder ends here too: passed upstream it
    // would pause the jitter buffer's task for good.
    GstPadProbeReturn forward(GstPad* pad, GstPadProbeInfo* info) {
        if (_state.load() == kSettled) return GST_PAD_PROBE_REMOVE;
        if (_state.load() == kFailed) swap();
        GstPad* peer = gst_pad_get_peer(pad);
        if (!peer) return GST_PAD_PROBE_OK;
        GstFlowReturn result = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
                                   ? gst_pad_chain(peer, GST_PAD_PROBE_INFO_BUFFER(info))
                                   : gst_pad_chain_list(peer, GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_object_unref(peer);
        GST_PAD_PROBE_INFO_DATA(info) = nullptr;
        if (result < GST_FLOW_EOS && _state.load() != kSettled) {
            GST_WARNING_OBJECT(pad, "decoder failed: %s", gst_flow_get_name(result));
            fail();
            result = GST_FLOW_OK;
        }
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = result;
        return GST_PAD_PROBE_HANDLED;
    }

private:
    enum { kWatching, kFailed, kSettled };

    void swap();

    const std::string _encoding;
    const std::shared_ptr<ReceiveMeter> _meter;
    const std::shared_ptr<FrameSource> _frames;
    // Weak: the probes that hold this object sit on pads of these elements.
    GWeakRef _feeder, _decoder, _consumer;
    std::atomic<int> _state{kWatching};
    std::atomic<int> _silentInputs{-1};  // access units since a key frame while no picture came; -1: none pending
};

GQuark fallbackQuark() {
    static const GQuark quark = g_quark_from_static_string("korvalen-decoder-fallback");
    return quark;
}

using SharedFallback = std::shared_ptr<DecoderFallback>;

void deleteFallback(gpointer data) { delete static_cast<SharedFallback*>(data); }

GstPadProbeReturn onDepayloaded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    return (*static_cast<SharedFallback*>(data))->forward(pad, info);
}

struct ProbeContext {
    std::shared_ptr<ReceiveMeter> meter;
    std::shared_ptr<FrameSource> frames;
    SharedFallback fallback;  // null once nothing is left to fall back to
};

void deleteContext(gpointer data) { delete static_cast<ProbeContext*>(data); }

GstPadProbeReturn onDecoderIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    auto* context = static_cast<ProbeContext*>(data);
    context->meter->decoderIn(GST_BUFFER_PTS(buffer), steadyMicros());
    if (context->fallback) context->fallback->accessUnitIn(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDecoderOut(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    if (const auto& fallback = static_cast<ProbeContext*>(data)->fallback) fallback->pictureOut();
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_caps_unref(caps);
    }
    static_cast<ProbeContext*>(data)->meter->decoderOut(GST_BUFFER_PTS(buffer), steadyMicros(), width, height);
    return GST_PAD_PROBE_OK;
}

// A stream's key-frame requests (KeyFrameRequests): the jitter buffer's packet-lost events reach
// the depayloader's sink pad, pictures leave the feeder (parser or depayloader), and a request
// goes upstream from the depayloader as a PLI (a force-key-unit without all headers; with them
// the RTP session would send a FIR, which is for a decoder that starts over).
struct KeyFrameWatch {
    KeyFrameWatch(GstPad* depaySink, std::shared_ptr<const MediaShared> media) : _media(std::move(media)) {
        g_weak_ref_init(&_depaySink, depaySink);
    }
    ~KeyFrameWatch() { g_weak_ref_clear(&_depaySink); }
    KeyFrameWatch(const KeyFrameWatch&) = delete;
    KeyFrameWatch& operator=(const KeyFrameWatch&) = delete;

    void request() {
        if (auto* pad = static_cast<GstPad*>(g_weak_ref_get(&_depaySink))) {
            gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
            gst_object_unref(pad);
        }
    }

    // The requests, with the latest round trip measured to the sender.
    KeyFrameRequests& requests() {
        _requests.setRoundTrip(_media->roundTripUs.load());
        return _requests;
    }

private:
    KeyFrameRequests _requests;
    const std::shared_ptr<const MediaShared> _media;
    GWeakRef _depaySink;  // weak: a probe on that pad holds this object
};

using SharedWatch = std::shared_ptr<KeyFrameWatch>;

void deleteWatch(gpointer data) { delete static_cast<SharedWatch*>(data); }

GstPadProbeReturn onPacketLost(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM ||
        !gst_event_has_name(event, "GstRTPPacketLost"))
        return GST_PAD_PROBE_OK;
    auto& watch = **static_cast<SharedWatch*>(data);
    if (watch.requests().packetLost(steadyMicros())) watch.request();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onPictureFed(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    auto& watch = **static_cast<SharedWatch*>(data);
    if (watch.requests().picture(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), steadyMicros())) watch.request();
    return GST_PAD_PROBE_OK;
}

// The size gate on the decoder's input (the feeder's output, so it outlasts a decoder change): a
// stream whose caps give a picture over the bound has its caps and buffers dropped until caps
// within it come. The feeder is the parser, or for VP8 the depayloader, which reads the size from
// every key frame (see parsersFor). A refused picture is a lost one to the pictures after it: a
// predicted picture that comes while it refuses, or the first to pass after it that is not a key
// frame, asks for a key frame (KeyFrameRequests::pictureRefused, at the pace of the other
// requests); without it the view stayed on the last picture until the sender's own next key
// frame. Streaming thread only.
struct SizeGate {
    SharedWatch watch;
    bool refusing = false;
    bool refusedSinceKeyFrame = false;
};

GstPadProbeReturn onFeederOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& gate = *static_cast<SizeGate*>(data);
    if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        int width = 0, height = 0;
        const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        // Caps without a size yet (a parser before its first picture) pass; the decoded size is
        // bounded again at the sink (onSample).
        gate.refusing = s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
                        !ReceiveChain::pictureSizeAllowed(width, height);
        if (gate.refusing) GST_WARNING("picture of %d x %d refused", width, height);
        return gate.refusing ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) || !buffer)
        return gate.refusing && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) ? GST_PAD_PROBE_DROP
                                                                                                 : GST_PAD_PROBE_OK;
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (gate.refusing) gate.refusedSinceKeyFrame = true;
    else if (keyFrame) gate.refusedSinceKeyFrame = false;
    if (gate.refusedSinceKeyFrame && !keyFrame && gate.watch->requests().pictureRefused(steadyMicros()))
        gate.watch->request();
    return gate.refusing ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void deleteGate(gpointer data) { delete static_cast<SizeGate*>(data); }

// Copies the decoded planes straight into a QVideoFrame, honouring both sides' strides.
std::optional<QVideoFrame> copyPlanes(const GstVideoFrame& source) {
    QVideoFrameFormat::PixelFormat pixelFormat;
    switch (GST_VIDEO_FRAME_FORMAT(&source)) {
    case GST_VIDEO_FORMAT_I420: pixelFormat = QVideoFrameFormat::Format_YUV420P; break;
    case GST_VIDEO_FORMAT_NV12: pixelFormat = QVideoFrameFormat::Format_NV12; break;
    default: return std::nullopt;
    }
    QVideoFrame frame(QVideoFrameFormat(QSize(GST_VIDEO_FRAME_WIDTH(&source), GST_VIDEO_FRAME_HEIGHT(&source)), pixelFormat));
    bool ok = frame.map(QVideoFrame::WriteOnly) && frame.planeCount() == int(GST_VIDEO_FRAME_N_PLANES(&source));
    if (ok) {
        for (int plane = 0; plane < frame.planeCount(); ++plane) {
            const auto* from = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, plane));
            const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&source, plane);
            uint8_t* to = frame.bits(plane);
            const int toStride = frame.bytesPerLine(plane);
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&source, plane);
            const int rowBytes = std::min(toStride, GST_VIDEO_FRAME_COMP_WIDTH(&source, plane) *
                                                        GST_VIDEO_FRAME_COMP_PSTRIDE(&source, plane));
            if (fromStride == toStride) {
                std::memcpy(to, from, size_t(fromStride) * rows);
            } else {
                for (int row = 0; row < rows; ++row)
                    std::memcpy(to + size_t(row) * toStride, from + size_t(row) * fromStride, rowBytes);
            }
        }
    }
    if (frame.isMapped()) frame.unmap();
    if (!ok) return std::nullopt;
    return frame;
}

// What the appsink's callback needs: on the chain's streaming thread only.
struct SinkContext {
    std::shared_ptr<ReceiveMeter> meter;
    std::shared_ptr<FrameSource> frames;
    PicturePacker packer;
};

void deleteSinkContext(gpointer data) { delete static_cast<SinkContext*>(data); }

// The decoded picture as the renderers want it: its planes as they are, or packed.
std::optional<QVideoFrame> toVideoFrame(GstSample* sample, SinkContext& context) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    // The size the decoder really made, whatever the stream's headers said before it.
    if (!ReceiveChain::pictureSizeAllowed(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info))) return std::nullopt;
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, buffer, GST_MAP_READ)) return std::nullopt;
    std::optional<QVideoFrame> frame;
    // A picture whose copy cannot be had (an 8192 x 4352 one packed is 143 MB) is dropped: thrown
    // on here, the allocation failure would end the program.
    try {
        frame = context.frames->packed() ? context.packer.pack(source) : copyPlanes(source);
    } catch (const std::bad_alloc&) {
        GST_WARNING("no memory for a picture of %d x %d: dropped", GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    }
    gst_video_frame_unmap(&source);
    return frame;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto* context = static_cast<SinkContext*>(data);
    if (auto frame = toVideoFrame(sample, *context)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        context->meter->pictureHandedOver(steadyMicros());
        context->frames->push({std::move(*frame), context->meter->lastPacketUs(GST_BUFFER_PTS(buffer))});
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

void sinkIntoFakesink(GstElement* pipeline, GstPad* pad) {
    GstElement* sink = make("fakesink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// The meter's probes around a decoder; with the fallback's watch while there is one.
void measureDecoder(GstElement* decoder, const std::shared_ptr<ReceiveMeter>& meter,
                    const std::shared_ptr<FrameSource>& frames, const SharedFallback& fallback) {
    GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
    GstPad* decoderSrc = gst_element_get_static_pad(decoder, "src");
    gst_pad_add_probe(decoderSink, GST_PAD_PROBE_TYPE_BUFFER, onDecoderIn, new ProbeContext{meter, frames, fallback},
                      deleteContext);
    gst_pad_add_probe(decoderSrc, GST_PAD_PROBE_TYPE_BUFFER, onDecoderOut, new ProbeContext{meter, frames, fallback},
                      deleteContext);
    gst_object_unref(decoderSink);
    gst_object_unref(decoderSrc);
}

// Off the streaming thread: a decoder may wait for its own threads when it stops.
void retire(GstElement* decoder, gpointer) {
    gst_element_set_state(decoder, GST_STATE_NULL);
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(decoder))) {
        gst_bin_remove(GST_BIN(parent), decoder);
        gst_object_unref(parent);
    }
}

void DecoderFallback::swap() {
    _state.store(kSettled);
    auto* feeder = static_cast<GstElement*>(g_weak_ref_get(&_feeder));
    auto* failed = static_cast<GstElement*>(g_weak_ref_get(&_decoder));
    auto* consumer = static_cast<GstElement*>(g_weak_ref_get(&_consumer));
    GstObject* bin = feeder ? gst_object_get_parent(GST_OBJECT(feeder)) : nullptr;
    std::string implementation;
    bool hardware = false;
    GstElement* next = bin && failed && consumer ? VideoDecoders::make(_encoding, &implementation, &hardware, true) : nullptr;
    if (next) {
        gst_element_set_locked_state(failed, TRUE);
        gst_element_unlink(feeder, failed);
        gst_element_unlink(failed, consumer);
        gst_bin_add(GST_BIN(bin), next);
        if (gst_element_link(feeder, next) && gst_element_link(next, consumer)) {
            measureDecoder(next, _meter, _frames, nullptr);
            _meter->setDecoder(implementation, hardware);
            gst_element_sync_state_with_parent(next);
            // The new decoder needs a key frame (and the parameter sets before it): ask the sender.
            GstPad* sink = gst_element_get_static_pad(next, "sink");
            gst_pad_push_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(sink);
            GST_WARNING_OBJECT(failed, "replaced by %s", implementation.c_str());
        } else {
            GST_WARNING_OBJECT(failed, "%s could not take its place", implementation.c_str());
        }
        gst_element_call_async(failed, retire, nullptr, nullptr);
    }
    for (gpointer object : {static_cast<gpointer>(feeder), static_cast<gpointer>(failed),
                            static_cast<gpointer>(consumer), static_cast<gpointer>(bin)})
        if (object) gst_object_unref(object);
}

}  // namespace

GstElement* VideoDecoders::make(const std::string& encodingName, std::string* implementation, bool* hardware,
                                bool softwareOnly) {
    for (const auto& candidate : decodersFor(encodingName)) {
        if (softwareOnly && candidate.hardware) continue;
        GstElement* decoder = gst_element_factory_make(candidate.factory, nullptr);
        if (!decoder) continue;
        if (candidate.hardware && gst_element_set_state(decoder, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(decoder, GST_STATE_NULL);
            gst_object_unref(decoder);
            continue;
        }
        // Frame threads add a frame of delay per thread: a live stream decodes with slice threads.
        if (hasProperty(decoder, "thread-type")) gst_util_set_object_arg(G_OBJECT(decoder), "thread-type", "slice");
        if (hasProperty(decoder, "output-corrupt")) g_object_set(decoder, "output-corrupt", TRUE, nullptr);
        if (implementation) *implementation = candidate.factory;
        if (hardware) *hardware = candidate.hardware;
        return decoder;
    }
    return nullptr;
}

void ReceiveChain::warmUp() {
    // Each element once: its plugin is loaded and its class set up before the first stream needs it.
    std::vector<GstElement*> elements;
    for (const char* factory : {"rtph264depay", "h264parse", "videoconvert", "capsfilter", "appsink", "fakesink"})
        if (GstElement* element = make(factory)) elements.push_back(element);
    if (GstElement* decoder = VideoDecoders::make("H264", nullptr, nullptr)) elements.push_back(decoder);
    for (GstElement* element : elements) {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(gst_object_ref_sink(element));
    }
}

bool ReceiveChain::link(GstElement* pipeline, GstPad* pad, bool video, const std::shared_ptr<MediaShared>& media) {
    if (!video || media->decoding.exchange(true)) {
        sinkIntoFakesink(pipeline, pad);
        return true;
    }
    const std::shared_ptr<ReceiveMeter>& meter = media->meter;
    const std::shared_ptr<FrameSource>& frames = media->frames;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    std::string encoding;
    int payloadType = -1;
    if (caps && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const char* name = gst_structure_get_string(s, "encoding-name")) encoding = name;
        gst_structure_get_int(s, "payload", &payloadType);
    }
    if (caps) gst_caps_unref(caps);
    for (auto& c : encoding) c = char(std::toupper(static_cast<unsigned char>(c)));

    const char* depayName = depayloaderFor(encoding);
    GstElement* depay = depayName ? make(depayName) : nullptr;
    auto parsing = depay ? parsersFor(encoding) : std::nullopt;
    std::string implementation;
    bool hardware = false;
    GstElement* decoder = parsing ? VideoDecoders::make(encoding, &implementation, &hardware) : nullptr;
    if (!decoder) {
        std::vector<GstElement*> unused = parsing.value_or(std::vector<GstElement*>{});
        if (depay) unused.push_back(depay);
        for (GstElement* element : unused) gst_object_unref(gst_object_ref_sink(element));
        sinkIntoFakesink(pipeline, pad);
        return false;
    }
    // Key frames are asked for by the stream's KeyFrameWatch, not by the depayloader at every gap.
    if (hasProperty(depay, "request-keyframe")) g_object_set(depay, "request-keyframe", FALSE, nullptr);
    if (hasProperty(depay, "wait-for-keyframe")) g_object_set(depay, "wait-for-keyframe", FALSE, nullptr);
    if (encoding == "H264") H264Units::guardDepayloader(depay);

    std::vector<GstElement*> chain{depay};
    chain.insert(chain.end(), parsing->begin(), parsing->end());
    GstElement* feeder = chain.back();
    chain.push_back(decoder);
    // Passes I420/NV12 through untouched; converts only a decoder's unusual output.
    GstElement* convert = make("videoconvert");
    GstElement* filter = make("capsfilter");
    GstCaps* planar = gst_caps_from_string("video/x-raw,format=(string){I420,NV12}");
    g_object_set(filter, "caps", planar, nullptr);
    gst_caps_unref(planar);
    GstElement* sink = make("appsink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1, "drop", TRUE, "qos", FALSE, nullptr);
    // One at a time: GCC 14 reads an initializer-list insert here as a 24-byte copy into 16 bytes.
    for (GstElement* element : {convert, filter, sink}) chain.push_back(element);
    for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline), element);
    bool linked = true;
    for (size_t i = 0; i + 1 < chain.size(); ++i) linked = linked && gst_element_link(chain[i], chain[i + 1]);

    meter->setStream(encoding, payloadType);
    meter->setDecoder(implementation, hardware);
    auto* context = new SinkContext{meter, frames, {}};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, context, deleteSinkContext);
    {
        GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
        GstPad* fed = gst_element_get_static_pad(feeder, "src");
        auto watch = std::make_shared<KeyFrameWatch>(depaySink, media);
        gst_pad_add_probe(fed, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER |
                                               GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onFeederOut, new SizeGate{watch}, deleteGate);
        gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onPacketLost, new SharedWatch(watch), deleteWatch);
        gst_pad_add_probe(fed, GST_PAD_PROBE_TYPE_BUFFER, onPictureFed, new SharedWatch(watch), deleteWatch);
        gst_object_unref(fed);
        gst_object_unref(depaySink);
    }
    SharedFallback fallback;
    if (hardware) {
        fallback = std::make_shared<DecoderFallback>(encoding, feeder, decoder, convert, meter, frames);
        g_object_set_qdata_full(G_OBJECT(decoder), fallbackQuark(), new SharedFallback(fallback), deleteFallback);
        GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
        gst_pad_add_probe(depaySrc, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onDepayloaded, new SharedFallback(fallback), deleteFallback);
        gst_object_unref(depaySrc);
    }
    measureDecoder(decoder, meter, frames, fallback);

    for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    linked = linked && gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    return linked;
}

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

void ReceiveChain::jitterBufferAdded(GstElement* jitterBuffer, uint32_t ssrc, const std::shared_ptr<MediaShared>& media) {
    // Start with the first packet instead of holding it for the whole latency; retransmission on
    // (with BUNDLE, webrtcbin 1.22.0 and 1.26.2 take do-nack from the last transceiver with a known
    // SSRC, so set it here on every version); no
    // speculative requests for packets that were never sent. A gap is asked for as soon as it is
    // seen: the automatic delay (twice the jitter, ~20 ms against a browser's paced bursts) cost
    // a retry within the latency, and at 10 % loss 5-20 packets of 20 s stayed lost instead of
    // none. Retries: see kRetryMarginMs. Packet-lost events tell the key-frame requests
    // (KeyFrameRequests) when the jitter buffer has given up.
    g_object_set(jitterBuffer, "latency", guint(RepairDeadline::kFloorUs / 1000), "do-retransmission", TRUE,
                 "rtx-next-seqnum", FALSE, "rtx-delay", gint(0), "rtx-retry-timeout", gint(kRetryMarginMs),
                 "rtx-min-retry-timeout", gint(kRetryMarginMs), "faststart-min-packets", guint(1), "do-lost", TRUE,
                 nullptr);
    GstPad* sink = gst_element_get_static_pad(jitterBuffer, "sink");
    GstPad* src = gst_element_get_static_pad(jitterBuffer, "src");
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onJitterBufferIn, new JitterBufferInput{media},
                      [](gpointer data) { delete static_cast<JitterBufferInput*>(data); });
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onJitterBufferOut, new SharedMedia(media), deleteMedia);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onGivenUp,
                      new JitterBuffers::Count(media->jitterBuffers.add(ssrc)),
                      [](gpointer data) { delete static_cast<JitterBuffers::Count*>(data); });
    gst_object_unref(sink);
    gst_object_unref(src);
}

void ReceiveChain::elementAdded(GstElement* element, const std::shared_ptr<MediaShared>& media) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (g_strcmp0(name, "rtprtxreceive") != 0) return;
    GstElement* expected = nullptr;
    gst_object_ref(element);
    if (!media->retransmissionReceiver.compare_exchange_strong(expected, element)) gst_object_unref(element);
}

// Transport-wide feedback every 50 ms: the default (per frame, as early RTCP) ramps a congestion-
// controlled sender more slowly and delays the first picture.
void ReceiveChain::tuneSession(GstElement* webrtc) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
        if (GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-feedback-interval")) {
            if (spec->value_type == G_TYPE_UINT64) g_object_set(session, "twcc-feedback-interval", guint64(50 * GST_MSECOND), nullptr);
        }
        // Feedback may go early once per regular report, and regular reports default to 5 s
        // apart: every retransmission request after the first in those seconds waited for the
        // next one and missed its packet's deadline (broken pictures under 2% loss). Regular
        // reports at most 50 ms apart (25-75 ms, randomised) end that wait.
        g_object_set(session, "rtcp-min-interval", guint64(50 * GST_MSECOND), nullptr);
        // Early feedback may also follow an earlier early packet only once the report interval
        // the session derives from its RTCP bandwidth has passed (RFC 4585): at the default 5 %
        // of the media that was 20-30 ms, and a request that came just after a transport-wide
        // feedback packet waited for it (at 10 % loss, 9 ms in the median, 22 ms at the 90th
        // percentile, up to 100 ms). At 400 kB/s the interval is ~3 ms and requests go out within
        // 1 ms in the median, 5 ms at the 90th percentile. It only sets that spacing: regular
        // reports stay 25-75 ms apart and early ones go only with feedback (~70 a second, 45 kbit/s,
        // under 10 % loss, against ~45 before).
        g_object_set(session, "rtcp-fraction", 400000.0, nullptr);
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
}

bool ReceiveChain::pictureSizeAllowed(int width, int height) {
    constexpr int64_t kSide = 8192, kPixels = int64_t(139264) * 256;
    return width > 0 && height > 0 && width <= kSide && height <= kSide && int64_t(width) * height <= kPixels;
}

bool ReceiveChain::decoderFailed(GstObject* source) {
    bool found = false;
    for (GstObject* object = source ? GST_OBJECT(gst_object_ref(source)) : nullptr; object;) {
        if (auto* fallback = static_cast<SharedFallback*>(g_object_get_qdata(G_OBJECT(object), fallbackQuark()))) {
            (*fallback)->fail();
            found = true;
        }
        GstObject* parent = found ? nullptr : gst_object_get_parent(object);
        gst_object_unref(object);
        object = parent;
    }
    return found;
}

}  // namespace korvalen::webrtc
