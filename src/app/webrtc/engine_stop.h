#pragma once
// Stopping a pipeline that holds webrtcbins: the one way both the peer connection and the engine's
// rehearsal end theirs. Blocks while the streaming threads are joined, so it runs on a thread that
// may wait (never the UI thread).

#include <gst/gst.h>

namespace korvalen::webrtc {

class EngineStop {
public:
    // Takes the pipeline to NULL; no SCTP packet from the peer is taken in once this has begun.
    static void stop(GstElement* pipeline);
};

}  // namespace korvalen::webrtc
