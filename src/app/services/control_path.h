#pragma once
// Whether the control channel's messages get through now. The channel is ordered and reliable, so
// a message sent into a dead path is not lost but kept, and arrives when the path is back: three
// clicks and "abc" made 1 s into a 9 s blip reached the agent in one burst 7 s after the network
// returned, onto a screen that had moved on. So input is sent only while this says the path
// works, and what is made otherwise is dropped, never sent later.
//
// Judged from the engine's signs of the path (RTCPeerConnection::pathSigns), at every send and on
// a short tick:
// - silence: nothing heard from the peer for longer than it usually stays quiet: twice its
//   longest gap of the last 5 s, at least kMinQuietUs. A video sender at 30 fps is heard every
//   33 ms, so a dead path shows within a quarter of a second, before anything is sent into it;
//   a peer with a still picture (a browser sends a report or a picture about once a second) gets
//   a limit of seconds, and the next sign covers it;
// - our data unacknowledged: SCTP data of ours that the peer has not acknowledged after
//   kAckLimitUs plus a round trip (a working peer acknowledges at once, aiortc, or within its
//   delayed acknowledgement, at most 200 ms in browsers' SCTP stacks). Whatever was sent into the
//   path before this shows arrives late: at most this long of input;
// - the connection "disconnected", "failed" or "closed".
// It works again once the connection is not lost, the peer has been heard since, and nothing of
// ours waits past the limit: what the dead path kept has arrived, so what is sent next is not
// queued behind it.
//
// A pure rule on the UI thread; times on the steady clock, in microseconds.

#include <cstdint>
#include <deque>
#include <utility>

namespace korvalen {

class ControlPath {
public:
    static constexpr int64_t kMinQuietUs = 250'000;
    static constexpr int64_t kMaxQuietUs = 3'000'000;  // the connection itself says "disconnected" then
    static constexpr int64_t kAckLimitUs = 250'000;
    static constexpr int64_t kGapWindowUs = 5'000'000;
    // Until the peer's rhythm is known, silence counts only from kMaxQuietUs on.
    static constexpr int64_t kLearningUs = 2'000'000;

    struct Signs {
        int64_t nowUs = 0;
        int64_t lastHeardUs = 0;      // 0: never
        int64_t oldestUnackedUs = 0;  // 0: nothing waits
        int64_t roundTripUs = 0;      // 0: not measured
        bool connectionLost = false;
    };
    enum class Reason { None, Silence, Unacknowledged, Connection };

    // Judges the path by the signs of now; true when the verdict changed.
    bool update(const Signs& signs);
    bool works() const { return _works; }
    // Why it does not work (the first sign seen of the current interruption); None while it works.
    Reason reason() const { return _reason; }
    int64_t quietLimitUs(int64_t nowUs) const;
    // Starts over, as for a channel that has just opened.
    void reset(int64_t nowUs);

private:
    int64_t _startUs = 0;
    int64_t _lastHeardUs = 0;
    int64_t _brokenSinceUs = 0;
    bool _works = true;
    bool _heldUp = false;  // this interruption held data of ours up
    Reason _reason = Reason::None;
    std::deque<std::pair<int64_t, int64_t>> _gaps;  // when each gap ended, how long it was
};

}  // namespace korvalen
