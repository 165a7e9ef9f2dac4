#include "webrtc/unasked_repairs.h"

namespace korvalen::webrtc {

bool UnaskedRepairs::passAsFirst(uint16_t seq, bool retransmission) {
    if (!_newest) {
        // Nothing seen yet: a retransmission first is a leftover the jitter buffer drops.
        if (!retransmission) _newest = seq;
        return false;
    }
    const auto ahead = uint16_t(seq - *_newest);
    if (ahead == 0 || ahead >= 0x8000) return false;  // seen, or behind the newest (a repair it asked for)
    if (retransmission && ahead > kMaxAhead) return false;
    _newest = seq;
    return retransmission;
}

}  // namespace korvalen::webrtc
