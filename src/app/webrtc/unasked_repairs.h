#pragma once
// Retransmissions the jitter buffer did not ask for. rtpjitterbuffer drops every retransmitted
// packet it holds no request for, and it opens a request only for a gap it has seen, so for the
// packets after the newest one that came it has none. A browser sender resends its newest packets
// on its own (as padding, to probe the link): when the last packet of a picture was lost, that
// copy often came first, was thrown away, and the picture waited for the next picture to show the
// gap and for a request's answer. At 20 % loss, where a picture comes every 0.3-1 s, that held
// pictures 0.5-0.6 s longer (7 times in one 20 s run, a freeze each). A retransmission just ahead
// of every packet seen is therefore passed to the jitter buffer as a first arrival.
//
// Threads: the one thread that feeds the jitter buffer.

#include <cstdint>
#include <optional>

namespace korvalen::webrtc {

class UnaskedRepairs {
public:
    // How far ahead of the newest packet a retransmission may be to pass as a first arrival: a
    // sender resends its last few packets; one far ahead is left to the jitter buffer's own rules.
    static constexpr uint16_t kMaxAhead = 64;

    // A packet with this sequence number entered: true when it is a retransmission the jitter
    // buffer cannot have asked for and should take as a first arrival.
    bool passAsFirst(uint16_t seq, bool retransmission);

private:
    std::optional<uint16_t> _newest;
};

}  // namespace korvalen::webrtc
