#include "webrtc/receive_chain.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <QVideoFrameFormat>

#include <algorithm>
#include <cctype>
#include <cstring>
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

bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

struct ProbeContext {
    std::shared_ptr<ReceiveMeter> meter;
    std::shared_ptr<FrameSource> frames;
};

void deleteContext(gpointer data) { delete static_cast<ProbeContext*>(data); }

GstPadProbeReturn onDecoderIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer) static_cast<ProbeContext*>(data)->meter->decoderIn(GST_BUFFER_PTS(buffer), steadyMicros());
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDecoderOut(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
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

// Copies the decoded planes straight into a QVideoFrame, honouring both sides' strides.
std::optional<QVideoFrame> toVideoFrame(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    QVideoFrameFormat::PixelFormat pixelFormat;
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_I420: pixelFormat = QVideoFrameFormat::Format_YUV420P; break;
    case GST_VIDEO_FORMAT_NV12: pixelFormat = QVideoFrameFormat::Format_NV12; break;
    default: return std::nullopt;
    }
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, buffer, GST_MAP_READ)) return std::nullopt;
    QVideoFrame frame(QVideoFrameFormat(QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)), pixelFormat));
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
    gst_video_frame_unmap(&source);
    if (!ok) return std::nullopt;
    return frame;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto* context = static_cast<ProbeContext*>(data);
    if (auto frame = toVideoFrame(sample)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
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

}  // namespace

GstElement* VideoDecoders::make(const std::string& encodingName, std::string* implementation, bool* hardware) {
    for (const auto& candidate : decodersFor(encodingName)) {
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

bool ReceiveChain::build(GstElement* pipeline, GstPad* pad, const std::shared_ptr<ReceiveMeter>& meter,
                         const std::shared_ptr<FrameSource>& frames) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    std::string encoding;
    int payloadType = -1;
    if (caps && !gst_caps_is_empty(caps)) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const char* name = gst_structure_get_string(s, "encoding-name")) encoding = name;
        gst_structure_get_int(s, "payload", &payloadType);
    }
    if (caps) gst_caps_unref(caps);
    for (auto& c : encoding) c = char(std::toupper(static_cast<unsigned char>(c)));

    const char* depayName = depayloaderFor(encoding);
    GstElement* depay = depayName ? make(depayName) : nullptr;
    std::string implementation;
    bool hardware = false;
    GstElement* decoder = depay ? VideoDecoders::make(encoding, &implementation, &hardware) : nullptr;
    if (!depay || !decoder) {
        if (depay) gst_object_unref(depay);
        sinkIntoFakesink(pipeline, pad);
        return false;
    }
    // Ask for a key frame (PLI) as soon as a picture is missing, rather than waiting.
    if (hasProperty(depay, "request-keyframe")) g_object_set(depay, "request-keyframe", TRUE, nullptr);
    if (hasProperty(depay, "wait-for-keyframe")) g_object_set(depay, "wait-for-keyframe", FALSE, nullptr);

    std::vector<GstElement*> chain{depay};
    if (encoding == "H264") chain.push_back(make("h264parse"));
    chain.push_back(decoder);
    // Passes I420/NV12 through untouched; converts only a decoder's unusual output.
    GstElement* convert = make("videoconvert");
    GstElement* filter = make("capsfilter");
    GstCaps* planar = gst_caps_from_string("video/x-raw,format=(string){I420,NV12}");
    g_object_set(filter, "caps", planar, nullptr);
    gst_caps_unref(planar);
    GstElement* sink = make("appsink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1, "drop", TRUE, "qos", FALSE, nullptr);
    chain.insert(chain.end(), {convert, filter, sink});
    for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline), element);
    bool linked = true;
    for (size_t i = 0; i + 1 < chain.size(); ++i) linked = linked && gst_element_link(chain[i], chain[i + 1]);

    meter->setStream(encoding, payloadType);
    meter->setDecoder(implementation, hardware);
    auto* context = new ProbeContext{meter, frames};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, context, deleteContext);
    GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
    GstPad* decoderSrc = gst_element_get_static_pad(decoder, "src");
    gst_pad_add_probe(decoderSink, GST_PAD_PROBE_TYPE_BUFFER, onDecoderIn, new ProbeContext{meter, frames}, deleteContext);
    gst_pad_add_probe(decoderSrc, GST_PAD_PROBE_TYPE_BUFFER, onDecoderOut, new ProbeContext{meter, frames}, deleteContext);
    gst_object_unref(decoderSink);
    gst_object_unref(decoderSrc);

    for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    linked = linked && gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    return linked;
}

}  // namespace korvalen::webrtc
