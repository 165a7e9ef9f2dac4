#pragma once
// One decode chain per connection, from a remote video stream's RTP pad to the picture:
// depayloader ! parser ! size gate ! decoder ! videoconvert ! capsfilter ! appsink, with the
// stream's key-frame requests (KeyFrameRequests); a fakesink for any other stream. The parts have
// their own units: the decoder and its fallback (video_decoders.h), the sink's copies
// (video_sink.h); the jitter buffer before the chain is jitter_buffer.h.
//
// Threads: link runs on the streaming thread of webrtcbin's pad-added, the probes on the chain's
// streaming thread; what they share with the peer connection is MediaShared. warmUp: any thread.

#include "webrtc/media_shared.h"

#include <gst/gst.h>

#include <memory>

namespace korvalen::webrtc {

class ReceiveChain {
public:
    // webrtcbin's pad-added: links pad (an RTP source pad) to a new decode chain inside pipeline
    // when it is the connection's first video pad, else to a fakesink. False when a video stream
    // cannot be decoded (the pad is then sunk into a fakesink too).
    static bool link(GstElement* pipeline, GstPad* pad, bool video, const std::shared_ptr<MediaShared>& media);
    // Loads what an H.264 chain is made of (plugins, decoder libraries) ahead of the first stream.
    static void warmUp();
};

}  // namespace korvalen::webrtc
