#pragma once
// The video decoders: which element decodes an RTP encoding (hardware first, when it opens, else
// software), the receive meter's probes around the decoder, and for a hardware decoder the
// fallback to the software one, once, when it fails after the stream has begun.
//
// Threads: make from any thread; watch on the streaming thread that links the stream's chain (in
// pad-added); the probes and the swap run on the chain's streaming thread; failed from the bus's
// sync handler, on whichever thread posted the error.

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
    // Once decoder is linked between feeder (the parser, or the depayloader depay when there is
    // none) and consumer: the meter's probes, and for a hardware decoder the watch that swaps in
    // the software one between two buffers from depay once it fails.
    static void watch(const std::string& encodingName, GstElement* depay, GstElement* feeder, GstElement* decoder,
                      GstElement* consumer, bool hardware, const std::shared_ptr<ReceiveMeter>& meter);
    // For the bus: an ERROR posted by (a part of) a stream's hardware decoder makes that stream
    // change to the software decoder. True when source belongs to such a decoder.
    static bool failed(GstObject* source);
};

}  // namespace korvalen::webrtc
