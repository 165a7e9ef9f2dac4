#pragma once
// Planar YUV pictures (I420, NV12) out of the decoder as packed BGRX QVideoFrames, for a view
// that draws from memory. GStreamer's converter does it with SIMD in about 1 ms for 1280x720
// on one core; a 3840x2160 picture is split over up to 4 threads.
//
// Threads: one packer per decoding chain, used only on that chain's streaming thread.

#include <gst/video/video.h>

#include <QVideoFrame>

#include <optional>

namespace korvalen::webrtc {

class PicturePacker {
public:
    PicturePacker() = default;
    PicturePacker(const PicturePacker&) = delete;
    PicturePacker& operator=(const PicturePacker&) = delete;
    ~PicturePacker();

    // Empty when the picture's layout is not one it converts or the frame could not be made.
    std::optional<QVideoFrame> pack(const GstVideoFrame& source);

private:
    GstVideoConverter* _converter = nullptr;
    GstVideoInfo _from{};  // what _converter was made for
};

}  // namespace korvalen::webrtc
