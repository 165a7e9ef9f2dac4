/*
 * Ends a decode chain by turning each decoded sample into a QVideoFrame for the FrameSource. The
 * appsink calls onSample on the streaming thread; toVideoFrame checks caps and size, maps the
 * buffer and has it copied or packed, and the result is pushed with the arrival time of its last
 * packet. A picture that fails on the way is skipped and the stream goes on. The meter, the frame
 * source and the packer live in a context that belongs to the appsink.
 */
#include "webrtc/video_sink.h"

#include "platform/clock.h"
#include "webrtc/pad_probe.h"
#include "webrtc/picture_packer.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QVideoFrameFormat>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

namespace korvalen::webrtc {

namespace {

// Copies the decoded planes straight into a QVideoFrame, honouring both sides' strides.
std::optional<QVideoFrame> copyPlanes(const GstVideoFrame& source) {
    QVideoFrameFormat::PixelFormat pixelFormat;
    switch (GST_VIDEO_FRAME_FORMAT(&source)) {
    case GST_VIDEO_FORMAT_I420: pixelFormat = QVideoFrameFormat::Format_YUV420P; break;
    case GST_VIDEO_FORMAT_NV12: pixelFormat = QVideoFrameFormat::Format_NV12; break;
    default: return std::nullopt;
    }
    QVideoFrame frame(QVideoFrameFormat(QSize(GST_VIDEO_FRAME_WIDTH(&source), GST_VIDEO_FRAME_HEIGHT(&source)), pixelFormat));
    // The planes can be written only while the frame is mapped, and the loop below indexes both
    // sides by the same plane number, so their counts must agree.
    bool ok = frame.map(QVideoFrame::WriteOnly) && frame.planeCount() == int(GST_VIDEO_FRAME_N_PLANES(&source));
    if (ok) {
        for (int plane = 0; plane < frame.planeCount(); ++plane) {
            const auto* from = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, plane));
            const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&source, plane);
            uint8_t* to = frame.bits(plane);
            const int toStride = frame.bytesPerLine(plane);
            // The plane number serves as component number, which fits both formats. For NV12 at
            // 1920 x 1080, plane 1 has 540 rows of 960 samples with a pixel stride of 2, so 1920
            // bytes; for I420 it is 960 bytes. The minimum keeps a row within the destination's
            // stride.
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&source, plane);
            const int rowBytes = std::min(toStride, GST_VIDEO_FRAME_COMP_WIDTH(&source, plane) *
                                                        GST_VIDEO_FRAME_COMP_PSTRIDE(&source, plane));
            // With equal strides one copy takes the whole plane, row padding included; otherwise
            // each row starts at its own side's stride and only its picture bytes are copied.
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

// The decoded picture as the renderers want it: its planes as they are, or packed.
std::optional<QVideoFrame> toVideoFrame(GstSample* sample, SinkContext& context) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    // The size the decoder really made, whatever the stream's headers said before it.
    if (!VideoSink::pictureSizeAllowed(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info))) return std::nullopt;
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, buffer, GST_MAP_READ)) return std::nullopt;
    std::optional<QVideoFrame> frame;
    // A picture whose copy cannot be had (an 8192 x 4352 one packed is 143 MB) is dropped: thrown
    // on here, the allocation failure would end the program.
    try {
        // The layout is read anew for each picture, so a change of setPacked() takes effect
        // without rebuilding the chain.
        frame = context.frames->packed() ? context.packer.pack(source) : copyPlanes(source);
    } catch (const std::bad_alloc&) {
        GST_WARNING("no memory for a picture of %d x %d: dropped", GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    }
    // Reached after a failed allocation too, so the buffer never stays mapped; frame is then still
    // empty.
    gst_video_frame_unmap(&source);
    return frame;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto* context = static_cast<SinkContext*>(data);
    if (auto frame = toVideoFrame(sample, *context)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        context->meter->pictureHandedOver(platform::steadyMicros());
        context->frames->push({std::move(*frame), context->meter->lastPacketUs(GST_BUFFER_PTS(buffer))});
    }
    gst_sample_unref(sample);
    // OK also for a dropped picture: an error could travel upstream, where
    // DecoderFallback::forward would take it for a failing decoder.
    return GST_FLOW_OK;
}

}  // namespace

GstElement* VideoSink::make(const std::shared_ptr<ReceiveMeter>& meter, const std::shared_ptr<FrameSource>& frames) {
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) return nullptr;
    // Newest first, without waiting: no clock sync, no preroll to hold up the state change, and
    // one queued sample that gives way to a newer one instead of blocking the decoder. With qos
    // off the sink does not ask upstream to skip late frames.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1, "drop", TRUE, "qos", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    // The appsink copies the callbacks struct, so a local one will do, and it owns the context,
    // which deleteContext frees when the sink lets go of it.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkContext{meter, frames, {}},
                               deleteContext<SinkContext>);
    return sink;
}

bool VideoSink::pictureSizeAllowed(int width, int height) {
    // The pixel bound is 35,651,584, just what 8192 x 4352 has: that size passes, while 8192 x
    // 8192 keeps to the side limit but fails here.
    constexpr int64_t kSide = 8192, kPixels = int64_t(139264) * 256;
    return width > 0 && height > 0 && width <= kSide && height <= kSide && int64_t(width) * height <= kPixels;
}

}  // namespace korvalen::webrtc
