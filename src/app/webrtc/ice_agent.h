#pragma once
// How webrtcbin's libnice agent is tuned: every setting of it in one place. Runs where the caller
// runs: tune() before the pipeline plays (nothing in the engine runs yet), releaseRelays() on a
// closing thread (it waits).

#include <gst/gst.h>

namespace korvalen::webrtc {

class IceAgent {
public:
    enum class Gathering {
        Interfaces,    // the machine's interfaces; 127.0.0.1 when lo is the only one up
        LoopbackOnly,  // 127.0.0.1 alone, whatever else there is
    };
    // UDP only, no UPnP, consent kept checked, quick connectivity-check pacing.
    static void tune(GstElement* webrtc, Gathering gathering);
    // Releases TURN allocations before the pipeline stops; bounded, since a server that is gone
    // never answers.
    static void releaseRelays(GstElement* webrtc);
};

}  // namespace korvalen::webrtc
