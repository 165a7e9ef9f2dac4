#pragma once
// The end of a decode chain: an appsink whose callback copies each decoded picture into a
// QVideoFrame (its planes as they are, or packed to BGRX by PicturePacker when the view asked for
// packed pictures) and hands it to the FrameSource, and the bound on the size of a picture.
//
// Threads: the callback runs on the chain's streaming thread; it shares only the meter and the
// frame source, both thread-safe.

#include "webrtc/frame_source.h"
#include "webrtc/receive_meter.h"

#include <gst/gst.h>

#include <memory>

namespace korvalen::webrtc {

class VideoSink {
public:
    // An appsink (for I420 or NV12 pictures) that hands each one to frames and tells meter of it.
    static GstElement* make(const std::shared_ptr<ReceiveMeter>& meter, const std::shared_ptr<FrameSource>& frames);
    // Whether a picture of this size is decoded at all: at most H.264 level 6.2's largest frame,
    // 139,264 macroblocks (8192 x 4352, 35.7 million pixels), no side over 8192, every screen a
    // session shows included. A larger one is refused before the decoder sees it: a sender's
    // 16384 x 16384 would have the decoder hold 400 MB per reference picture and every copy of
    // ours as much again.
    static bool pictureSizeAllowed(int width, int height);
};

}  // namespace korvalen::webrtc
