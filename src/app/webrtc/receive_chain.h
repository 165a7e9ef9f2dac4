#pragma once
// The receive path of one remote video stream: depayloader ! parser ! decoder ! appsink, with
// the measuring probes. Built on the streaming thread inside webrtcbin's pad-added. A hardware
// decoder that fails once the stream runs is replaced by the software one, once.

#include "webrtc/frame_source.h"
#include "webrtc/receive_meter.h"

#include <gst/gst.h>

#include <memory>
#include <string>

namespace korvalen::webrtc {

class VideoDecoders {
public:
    // A decoder for the RTP encoding name ("H264", "VP8", "VP9", "AV1"): hardware first, when it can
    // open, else software (only software with softwareOnly). Null when nothing can decode it.
    static GstElement* make(const std::string& encodingName, std::string* implementation, bool* hardware,
                            bool softwareOnly = false);
};

class ReceiveChain {
public:
    // Links pad (webrtcbin's RTP source pad) to a new decode chain inside pipeline. False when the
    // stream cannot be decoded (the pad is then sunk into a fakesink).
    static bool build(GstElement* pipeline, GstPad* pad, const std::shared_ptr<ReceiveMeter>& meter,
                      const std::shared_ptr<FrameSource>& frames);
    // Loads what an H.264 chain is made of (plugins, decoder libraries) ahead of the first stream.
    static void warmUp();
    // For the bus: an ERROR posted by (a part of) a stream's hardware decoder makes that stream
    // change to the software decoder. True when source belongs to such a decoder.
    static bool decoderFailed(GstObject* source);
};

}  // namespace korvalen::webrtc
