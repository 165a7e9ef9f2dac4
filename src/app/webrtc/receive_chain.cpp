#include "webrtc/receive_chain.h"

#include "platform/clock.h"
#include "webrtc/gst_object.h"
#include "webrtc/h264_units.h"
#include "webrtc/key_frame_requests.h"
#include "webrtc/pad_probe.h"
#include "webrtc/video_decoders.h"
#include "webrtc/video_sink.h"

#include <gst/video/video.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::webrtc {

namespace {

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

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
        GstElement* parser = make(encoding == "VP9" ? "vp9parse" : "av1parse");
        if (!parser) return std::nullopt;
        return std::vector<GstElement*>{parser};
    }
    return std::vector<GstElement*>{};
}

// ---- the key-frame requests and the size gate ----------------------------------------------------

// A stream's key-frame requests (KeyFrameRequests): the jitter buffer's packet-lost events reach
// the depayloader's sink pad, pictures leave the feeder (parser or depayloader), and a request
// goes upstream from the depayloader as a PLI (a force-key-unit without all headers; with them
// the RTP session would send a FIR, which is for a decoder that starts over).
class KeyFrameWatch {
public:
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

GstPadProbeReturn onPacketLost(GstPad*, GstPadProbeInfo* info, SharedWatch& watch) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM ||
        !gst_event_has_name(event, "GstRTPPacketLost"))
        return GST_PAD_PROBE_OK;
    if (watch->requests().packetLost(platform::steadyMicros())) watch->request();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onPictureFed(GstPad*, GstPadProbeInfo* info, SharedWatch& watch) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    if (watch->requests().picture(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), platform::steadyMicros()))
        watch->request();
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

GstPadProbeReturn onFeederOut(GstPad*, GstPadProbeInfo* info, SizeGate& gate) {
    if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        int width = 0, height = 0;
        const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        // Caps without a size yet (a parser before its first picture) pass; the decoded size is
        // bounded again at the sink.
        gate.refusing = s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
                        !VideoSink::pictureSizeAllowed(width, height);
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
    if (gate.refusedSinceKeyFrame && !keyFrame && gate.watch->requests().pictureRefused(platform::steadyMicros()))
        gate.watch->request();
    return gate.refusing ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// ---- the chain ---------------------------------------------------------------------------------

// What a stream's RTP pad says it carries: the encoding name in upper case and the payload type.
struct StreamType {
    std::string encoding;
    int payloadType = -1;
};

StreamType streamTypeOf(GstPad* pad) {
    StreamType type;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (caps && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const char* name = gst_structure_get_string(s, "encoding-name")) type.encoding = name;
        gst_structure_get_int(s, "payload", &type.payloadType);
    }
    if (caps) gst_caps_unref(caps);
    for (auto& c : type.encoding) c = char(std::toupper(static_cast<unsigned char>(c)));
    return type;
}

// A stream's decode chain before it is in the pipeline: its elements in link order (floating
// references), and the ones the probes sit on.
struct DecodeChain {
    std::vector<GstElement*> elements;
    GstElement* depay = nullptr;
    GstElement* feeder = nullptr;  // the last element before the decoder: parser or depayloader
    GstElement* decoder = nullptr;
    GstElement* consumer = nullptr;  // the first element after it
    std::string implementation;
    bool hardware = false;
};

// The chain for encoding; none, and nothing left made, when a part it needs is missing.
std::optional<DecodeChain> makeChain(const std::string& encoding, const MediaShared& media) {
    const char* depayName = depayloaderFor(encoding);
    DecodeChain chain;
    chain.depay = depayName ? make(depayName) : nullptr;
    auto parsing = chain.depay ? parsersFor(encoding) : std::nullopt;
    chain.decoder = parsing ? VideoDecoders::make(encoding, &chain.implementation, &chain.hardware) : nullptr;
    if (!chain.decoder) {
        std::vector<GstElement*> unused = parsing.value_or(std::vector<GstElement*>{});
        if (chain.depay) unused.push_back(chain.depay);
        for (GstElement* element : unused) gst_object_unref(gst_object_ref_sink(element));
        return std::nullopt;
    }
    // Key frames are asked for by the stream's KeyFrameWatch, not by the depayloader at every gap.
    if (hasProperty(chain.depay, "request-keyframe")) g_object_set(chain.depay, "request-keyframe", FALSE, nullptr);
    if (hasProperty(chain.depay, "wait-for-keyframe")) g_object_set(chain.depay, "wait-for-keyframe", FALSE, nullptr);
    if (encoding == "H264") H264Units::guardDepayloader(chain.depay);

    chain.elements.push_back(chain.depay);
    chain.elements.insert(chain.elements.end(), parsing->begin(), parsing->end());
    chain.feeder = chain.elements.back();
    chain.elements.push_back(chain.decoder);
    // Passes I420/NV12 through untouched; converts only a decoder's unusual output.
    chain.consumer = make("videoconvert");
    GstElement* filter = make("capsfilter");
    GstCaps* planar = gst_caps_from_string("video/x-raw,format=(string){I420,NV12}");
    g_object_set(filter, "caps", planar, nullptr);
    gst_caps_unref(planar);
    // One at a time: GCC 14 reads an initializer-list insert here as a 24-byte copy into 16 bytes.
    for (GstElement* element : {chain.consumer, filter, VideoSink::make(media.meter, media.frames)})
        chain.elements.push_back(element);
    return chain;
}

// The key-frame requests' probes and the size gate, around the depayloader and the feeder.
void watchPictures(const DecodeChain& chain, const std::shared_ptr<MediaShared>& media) {
    GstPad* depaySink = gst_element_get_static_pad(chain.depay, "sink");
    GstPad* fed = gst_element_get_static_pad(chain.feeder, "src");
    auto watch = std::make_shared<KeyFrameWatch>(depaySink, media);
    addProbe<onFeederOut>(fed, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER |
                                               GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          watch);
    addProbe<onPacketLost>(depaySink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, watch);
    addProbe<onPictureFed>(fed, GST_PAD_PROBE_TYPE_BUFFER, watch);
    gst_object_unref(fed);
    gst_object_unref(depaySink);
}

void sinkIntoFakesink(GstElement* pipeline, GstPad* pad) {
    GstElement* sink = make("fakesink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

}  // namespace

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
    const StreamType stream = streamTypeOf(pad);
    std::optional<DecodeChain> chain = makeChain(stream.encoding, *media);
    if (!chain) {
        sinkIntoFakesink(pipeline, pad);
        return false;
    }
    bool linked = true;
    for (GstElement* element : chain->elements) gst_bin_add(GST_BIN(pipeline), element);
    for (size_t i = 0; i + 1 < chain->elements.size(); ++i)
        linked = linked && gst_element_link(chain->elements[i], chain->elements[i + 1]);

    media->meter->setStream(stream.encoding, stream.payloadType);
    media->meter->setDecoder(chain->implementation, chain->hardware);
    watchPictures(*chain, media);
    VideoDecoders::watch(stream.encoding, chain->depay, chain->feeder, chain->decoder, chain->consumer,
                         chain->hardware, media->meter);

    for (auto it = chain->elements.rbegin(); it != chain->elements.rend(); ++it) gst_element_sync_state_with_parent(*it);
    GstPad* depaySink = gst_element_get_static_pad(chain->depay, "sink");
    linked = linked && gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    return linked;
}

}  // namespace korvalen::webrtc
