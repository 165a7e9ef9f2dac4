#pragma once
// Whether our data-channel messages get through, from the SCTP packets themselves: the DATA
// chunks leaving the encoder and the peer's acknowledgements (SACK) coming into the decoder.
// webrtcbin says nothing of it: its buffered-amount counts only what has not yet entered the SCTP
// stack, which takes a small message at once and keeps it for retransmission, so a message sent
// into a dead path reads 0 there (measured: 0 bytes all through an 8 s blip with moves sent into
// its first 250 ms) and reaches the peer when that stack next retransmits: 7.5 s after the path
// was back.
//
// Threads: packets are observed on the encoder's and the decoder's streaming threads, under the
// watch's own mutex; oldestUnackedUs() reads one atomic and may be called from any thread.

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvalen::webrtc {

// The pure rule, fed with packets (common header and chunks).
class SctpDeliveryTracker {
public:
    // Chunks noted while unacknowledged: a 1 MiB message in 1,200-byte chunks is 874. Past this
    // the newest are not noted (the oldest is what tells).
    static constexpr size_t kMaxNoted = 8192;

    // An outgoing packet: each DATA or I-DATA chunk with a TSN not sent before is noted at nowUs;
    // a retransmission keeps its first time.
    void sent(const uint8_t* packet, size_t size, int64_t nowUs);
    // An incoming packet: a SACK or NR-SACK acknowledges everything up to its cumulative TSN; an
    // ABORT ends the association, and with it what waits.
    void received(const uint8_t* packet, size_t size);
    // When the oldest chunk the peer has not acknowledged was first sent; 0 when none waits.
    int64_t oldestUnackedUs() const { return _noted.empty() ? 0 : _noted.front().second; }

private:
    std::deque<std::pair<uint32_t, int64_t>> _noted;  // TSN, first sent; in the order of sending
    std::optional<uint32_t> _highest;                  // the highest TSN sent so far
};

class SctpDelivery {
public:
    // Watches the packets out of sctpenc / into sctpdec for the element's lifetime.
    static void attachEncoder(GstElement* sctpenc, std::shared_ptr<SctpDelivery> delivery);
    static void attachDecoder(GstElement* sctpdec, std::shared_ptr<SctpDelivery> delivery);

    // Steady clock microseconds (steadyMicros); 0 when nothing of ours waits for its acknowledgement.
    int64_t oldestUnackedUs() const { return _oldestUnackedUs.load(); }

    void sent(const uint8_t* packet, size_t size, int64_t nowUs);
    void received(const uint8_t* packet, size_t size);

private:
    std::mutex _mutex;
    SctpDeliveryTracker _tracker;
    std::atomic<int64_t> _oldestUnackedUs{0};
};

}  // namespace korvalen::webrtc
