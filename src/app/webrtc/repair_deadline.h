#pragma once
// How long the jitter buffer waits for a missing packet before it gives up on it (its latency),
// from what the path shows. The jitter buffer's clock for a picture is the capture time its RTP
// timestamp gives, placed at the least delay seen so far; a packet is given up when that time plus
// the latency has passed. So what a packet needs is its lateness: arrival minus that clock, which
// is the time the sender's queue and the link added (a picture paced out, a queue building when the
// link narrows) and, for a retransmission, the repair itself. The wait is the highest lateness seen
// in the last 5-10 s with a quarter more, plus one more try (a round trip + 25 ms); never under a
// second (nor under three tries and a quarter second on a long path), at most 3 s. A fixed second
// was too short where it mattered: when a link went from 8 to 2 Mbit/s, ~500 packets were dropped,
// the sender queued their retransmissions behind new media and they came up to 1.3 s after
// capture; giving up at 1 s sent a key-frame request the sender answered at its collapsing rate
// (8 fps where a browser receiver kept 18). The second stays the least: a wait that had shrunk on a
// quiet path would give up on the first slow repairs after a sudden narrowing, before any of them
// had come to show how slow they are.
//
// Threads: the one thread that feeds the jitter buffer (packet, update); setRoundTrip from any.

#include <atomic>
#include <cstdint>
#include <optional>

namespace korvalen::webrtc {

class RepairDeadline {
public:
    static constexpr int64_t kFloorUs = 1'000'000;
    static constexpr int64_t kCeilingUs = 3'000'000;
    static constexpr int64_t kFloorPictureUs = 250'000;
    static constexpr int64_t kTryMarginUs = 25'000;  // as the jitter buffer's retry timeout
    static constexpr int64_t kMaxRoundTripUs = 1'000'000;
    // Lateness is kept as the highest of two buckets this long (5-10 s of history); the least
    // delay as the lowest of three (20-30 s), so a queue that lasts seconds stays counted.
    static constexpr int64_t kBucketUs = 5'000'000;

    explicit RepairDeadline(int clockRate = 90000) : _clockRate(clockRate > 0 ? clockRate : 90000) {}

    // A packet (first sending or retransmission) of the picture with this RTP timestamp arrived.
    void packet(uint32_t rtpTs, int64_t nowUs);
    // The round trip measured to the sender; 0 or less: unknown.
    void setRoundTrip(int64_t us);
    // The wait the path asks for now.
    int64_t deadlineUs(int64_t nowUs) const;
    // The latency to give the jitter buffer, in ms, when it should change: at once when the wait
    // grows by 5 % or more (a repair on its way needs it before its packet's time is up), at most
    // once a second when it shrinks by 20 % or more. It starts at kFloorUs.
    std::optional<int> update(int64_t nowUs);

private:
    struct Bucket {
        int64_t startUs = 0;
        int64_t value = 0;
        bool set = false;
    };
    int64_t highestLateness(int64_t nowUs) const;

    const int _clockRate;
    std::atomic<int64_t> _roundTripUs{0};
    bool _started = false;
    uint32_t _firstTs = 0;
    Bucket _lateness[2];  // [0] the current bucket
    Bucket _leastOffset[3];
    int64_t _appliedUs = kFloorUs;
    int64_t _lastLoweredUs = 0;
};

}  // namespace korvalen::webrtc
