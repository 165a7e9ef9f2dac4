#pragma once
// The jitter buffers rtpbin makes, one per remote stream, and the RTP session around them: their
// settings for repair (retransmission requests at once, retried every round trip + 25 ms, a wait
// kept to what the path shows by RepairDeadline), the probes that time packets in and out for the
// receive meter, the count of packets each gave up on, and the session's feedback timing.
//
// Threads: configure and keepRetransmissionReceiver run inside rtpbin's and webrtcbin's signals on
// the engine's streaming threads; the probes on the thread that feeds a jitter buffer (input) and
// the jitter buffer's own (output); tuneSession and JitterBuffers from any thread.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvalen::webrtc {

struct MediaShared;

// Per remote stream (by SSRC), the packets its jitter buffer gave up on: not there, retransmissions
// included, when their picture was due. Kept up to date on the jitter buffer's own thread as it
// gives up, so reading it never waits for the engine. A peer that keeps inventing SSRCs has only the
// latest few remembered.
class JitterBuffers {
public:
    static constexpr size_t kMaxRemembered = 8;
    using Count = std::shared_ptr<std::atomic<uint64_t>>;

    Count add(uint32_t ssrc);
    std::optional<uint64_t> packetsGivenUp(uint32_t ssrc) const;

private:
    mutable std::mutex _mutex;
    std::deque<std::pair<uint32_t, Count>> _counts;
};

class JitterBuffer {
public:
    // rtpbin's new-jitterbuffer (for the stream ssrc): its settings, and the probes that time
    // packets in and out of it.
    static void configure(GstElement* jitterBuffer, uint32_t ssrc, const std::shared_ptr<MediaShared>& media);
    // deep-element-added: keeps the retransmission receiver for its counters.
    static void keepRetransmissionReceiver(GstElement* element, const std::shared_ptr<MediaShared>& media);
    // The RTP session's feedback timing; once the remote description is applied (the session
    // exists then).
    static void tuneSession(GstElement* webrtc);
};

}  // namespace korvalen::webrtc
