#include "webrtc/picture_packer.h"

#include "platform/heap_release.h"

#include <QVideoFrameFormat>

#include <algorithm>

namespace korvalen::webrtc {

PicturePacker::~PicturePacker() {
    if (_converter) gst_video_converter_free(_converter);
}

std::optional<QVideoFrame> PicturePacker::pack(const GstVideoFrame& source) {
    const GstVideoInfo& from = source.info;
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&from);
    if (format != GST_VIDEO_FORMAT_I420 && format != GST_VIDEO_FORMAT_NV12) return std::nullopt;
    const int width = GST_VIDEO_INFO_WIDTH(&from), height = GST_VIDEO_INFO_HEIGHT(&from);
    if (width <= 0 || height <= 0) return std::nullopt;

    GstVideoInfo to;
    gst_video_info_set_format(&to, GST_VIDEO_FORMAT_BGRx, guint(width), guint(height));
    // Same rate and pixel shape: the converter changes the layout only.
    GST_VIDEO_INFO_FPS_N(&to) = GST_VIDEO_INFO_FPS_N(&from);
    GST_VIDEO_INFO_FPS_D(&to) = GST_VIDEO_INFO_FPS_D(&from);
    GST_VIDEO_INFO_PAR_N(&to) = GST_VIDEO_INFO_PAR_N(&from);
    GST_VIDEO_INFO_PAR_D(&to) = GST_VIDEO_INFO_PAR_D(&from);
    GST_VIDEO_INFO_INTERLACE_MODE(&to) = GST_VIDEO_INFO_INTERLACE_MODE(&from);
    if (!_converter || !gst_video_info_is_equal(&_from, &from)) {
        if (_converter) gst_video_converter_free(_converter);
        // One thread per 2 megapixels: 1 at 720p, 2 at 1080p, 4 at 2160p.
        const guint threads = std::clamp<guint>(guint(width) * guint(height) / 2'000'000 + 1, 1, 4);
        GstStructure* config = gst_structure_new("GstVideoConverter", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT,
                                                 threads, nullptr);
        _converter = gst_video_converter_new(const_cast<GstVideoInfo*>(&from), &to, config);
        _from = from;
        if (!_converter) return std::nullopt;
    }

    // Room for one 3840x2160 packed picture (33 MB) and some, while pictures over 16 MB come, so
    // that each is not page-faulted in afresh (see HeapRelease); a 1920x1080 one (8 MB) is quick
    // either way.
    if (int64_t(width) * height * 4 > (16 << 20)) platform::HeapRelease::keepRoomFor(40u << 20);
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly)) return std::nullopt;
    // The converter writes straight into the frame's memory, at the frame's row stride.
    to.stride[0] = frame.bytesPerLine(0);
    to.offset[0] = 0;
    to.size = gsize(to.stride[0]) * gsize(height);
    GstBuffer* wrapped = gst_buffer_new_wrapped_full(GstMemoryFlags(0), frame.bits(0), to.size, 0, to.size,
                                                     nullptr, nullptr);
    GstVideoFrame target;
    const bool mapped = gst_video_frame_map(&target, &to, wrapped, GST_MAP_WRITE);
    if (mapped) {
        gst_video_converter_frame(_converter, &source, &target);
        gst_video_frame_unmap(&target);
    }
    gst_buffer_unref(wrapped);
    frame.unmap();
    if (!mapped) return std::nullopt;
    return frame;
}

}  // namespace korvalen::webrtc
