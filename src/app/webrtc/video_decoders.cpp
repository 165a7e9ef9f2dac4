#include "webrtc/video_decoders.h"

#include "platform/clock.h"
#include "webrtc/gst_object.h"
#include "webrtc/pad_probe.h"

#include <gst/video/video.h>

#include <atomic>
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
                    std::shared_ptr<ReceiveMeter> meter)
        : _encoding(std::move(encoding)), _meter(std::move(meter)) {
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
    // Weak: the probes that hold this object sit on pads of these elements.
    GWeakRef _feeder, _decoder, _consumer;
    std::atomic<int> _state{kWatching};
    std::atomic<int> _silentInputs{-1};  // access units since a key frame while no picture came; -1: none pending
};

using SharedFallback = std::shared_ptr<DecoderFallback>;

// The bus finds a stream's fallback from the element that failed: kept on the decoder.
GQuark fallbackQuark() {
    static const GQuark quark = g_quark_from_static_string("korvalen-decoder-fallback");
    return quark;
}

GstPadProbeReturn onDepayloaded(GstPad* pad, GstPadProbeInfo* info, SharedFallback& fallback) {
    return fallback->forward(pad, info);
}

// What the probes around one decoder share.
struct DecoderProbes {
    std::shared_ptr<ReceiveMeter> meter;
    SharedFallback fallback;  // null once nothing is left to fall back to
};

GstPadProbeReturn onDecoderIn(GstPad*, GstPadProbeInfo* info, DecoderProbes& probes) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    probes.meter->decoderIn(GST_BUFFER_PTS(buffer), platform::steadyMicros());
    if (probes.fallback) probes.fallback->accessUnitIn(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDecoderOut(GstPad* pad, GstPadProbeInfo* info, DecoderProbes& probes) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    if (probes.fallback) probes.fallback->pictureOut();
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_caps_unref(caps);
    }
    probes.meter->decoderOut(GST_BUFFER_PTS(buffer), platform::steadyMicros(), width, height);
    return GST_PAD_PROBE_OK;
}

// The meter's probes around a decoder; with the fallback's watch while there is one.
void measure(GstElement* decoder, const std::shared_ptr<ReceiveMeter>& meter, const SharedFallback& fallback) {
    GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
    GstPad* decoderSrc = gst_element_get_static_pad(decoder, "src");
    addProbe<onDecoderIn>(decoderSink, GST_PAD_PROBE_TYPE_BUFFER, meter, fallback);
    addProbe<onDecoderOut>(decoderSrc, GST_PAD_PROBE_TYPE_BUFFER, meter, fallback);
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
            measure(next, _meter, nullptr);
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

void VideoDecoders::watch(const std::string& encodingName, GstElement* depay, GstElement* feeder, GstElement* decoder,
                          GstElement* consumer, bool hardware, const std::shared_ptr<ReceiveMeter>& meter) {
    SharedFallback fallback;
    if (hardware) {
        fallback = std::make_shared<DecoderFallback>(encodingName, feeder, decoder, consumer, meter);
        g_object_set_qdata_full(G_OBJECT(decoder), fallbackQuark(), new SharedFallback(fallback),
                                deleteContext<SharedFallback>);
        GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
        addProbe<onDepayloaded>(depaySrc, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                fallback);
        gst_object_unref(depaySrc);
    }
    measure(decoder, meter, fallback);
}

bool VideoDecoders::failed(GstObject* source) {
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
