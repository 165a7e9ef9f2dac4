#pragma once
// A throw-away negotiation between two engine elements of this process, over 127.0.0.1 only:
// offer, answer, ICE, DTLS handshake and SCTP association run once before the first session, so
// that session does not pay for their first use (libraries, plugins, code paths run cold).

#include <atomic>
#include <chrono>

namespace korvalen::webrtc {

class EngineRehearsal {
public:
    // Blocks the calling thread until the data channel between the two is open, `stop` becomes
    // true or `limit` has passed; gives true when it opened. Sends nothing beyond loopback.
    static bool run(const std::atomic<bool>& stop, std::chrono::milliseconds limit);
};

}  // namespace korvalen::webrtc
