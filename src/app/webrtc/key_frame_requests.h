#pragma once
// When the receiver asks the sender for a key frame (a PLI). Repair comes first: a lost packet is
// asked for again and again by the jitter buffer (NACK), and only once it has given up on one is
// the picture really lost; a predicted picture then refers to something the decoder never had,
// and so does every picture after it until the next key frame. So: one request when a packet is
// lost for good, none while that request may still be answered (a round trip plus the time a key
// frame needs to be encoded, paced out and repaired), another one after that if no key frame has
// come, each further one in a row after twice the wait (up to 8 times). A key frame ends the wait
// only when no packet was lost since the picture before it: the packet lost for good may have been
// one of its own, and the pictures after it would refer to a broken one. Asking at every gap, as
// the depayloader does, made a sender under 10 % loss encode a key frame every few hundred
// milliseconds, and a key frame is the picture most likely to arrive broken.
//
// Threads: the calls come from the stream's one streaming thread; setRoundTrip from any.

#include <atomic>
#include <cstdint>

namespace korvalen::webrtc {

class KeyFrameRequests {
public:
    // Round trip assumed until one is measured, and the bounds of a measured one.
    static constexpr int64_t kDefaultRoundTripUs = 100'000;
    static constexpr int64_t kMaxRoundTripUs = 1'000'000;
    // Beyond the round trip: the sender's encoding and pacing of a key frame (~60 packets at
    // 720p) and its repair by retransmission.
    static constexpr int64_t kMarginUs = 200'000;
    // Each request in a row that no whole key frame answered doubles the wait, up to 8 times:
    // under 20 % loss a browser sends a few hundred kbit/s, a key frame takes a second or more to
    // arrive, and asking again every 300 ms made it start a new one each time (~110 a minute).
    static constexpr int kMaxBackoff = 3;

    // The jitter buffer gave up on a packet. True: send a PLI now.
    bool packetLost(int64_t nowUs);
    // A picture was refused before the decoder (too large): the pictures after it refer to it
    // until the next key frame. True: send a PLI now.
    bool pictureRefused(int64_t nowUs);
    // A picture left the depayloader or parser. True: the request is overdue, send it again.
    bool picture(bool keyFrame, int64_t nowUs);
    // The round trip measured to the sender; 0 or less: unknown.
    void setRoundTrip(int64_t us);
    // How long the latest request is given before the next.
    int64_t intervalUs() const;

private:
    bool due(int64_t nowUs) const { return nowUs - _lastRequestUs >= intervalUs(); }

    std::atomic<int64_t> _roundTripUs{0};
    bool _waiting = false;  // a request went out and no whole key frame has come since
    bool _lostSincePicture = false;
    int _unanswered = 0;  // requests in a row before the latest one that no whole key frame answered
    int64_t _lastRequestUs = 0;
};

}  // namespace korvalen::webrtc
