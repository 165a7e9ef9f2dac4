// When the receive path asks for a key frame: once per picture really lost, again only when the
// request had time to be answered and was not.
#include "webrtc/key_frame_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvalen::webrtc::KeyFrameRequests;

namespace {

// Replays short histories of lost packets and pictures against KeyFrameRequests and checks after
// every event whether a key frame is asked for. A Lost step goes to packetLost, a Delta or Key
// step to picture, and either call may answer that a request is due. The steps of a case share one
// object and run in time order, since the answer depends on the losses, pictures and requests
// before it.
struct Step {
    // Order carries meaning: a Key directly after a Lost is a key frame with a packet missing, so
    // a loss at 150 and a Key at 160 leave the wait running, while a Key at 150 after a Delta at
    // 20 ends it.
    enum Kind { Lost, Delta, Key } kind;
    int64_t atMs;
    bool request;  // a PLI goes out
};

struct Case {
    const char* name;
    int64_t roundTripMs;  // 0: not measured
    std::vector<Step> steps;
};

}  // namespace

TEST(KeyFrameRequests, OneRequestPerLostPictureAndAgainOnlyWhenOverdue) {
    // The class counts in microseconds, the steps in milliseconds. A remainder cut off here would
    // put the step at kDefault just before the interval's end.
    constexpr int64_t kDefault = (KeyFrameRequests::kDefaultRoundTripUs + KeyFrameRequests::kMarginUs) / 1000;
    // In the backing-off case, with D for kDefault, requests go out at 0, D, 3D, 7D, 15D and 23D:
    // gaps of D, 2D, 4D, 8D and again 8D. The steps 1 ms earlier show that the interval's end
    // itself already counts as overdue.
    const std::vector<Case> cases = {
        {"pictures without loss ask for nothing", 0, {{Step::Delta, 0, false}, {Step::Key, 33, false}, {Step::Delta, 66, false}}},
        {"a loss asks at once, later losses of the same wait do not", 0,
         {{Step::Lost, 10, true}, {Step::Lost, 20, false}, {Step::Delta, 40, false}, {Step::Lost, kDefault - 1, false}}},
        {"a key frame ends the wait: the next loss asks at once", 0,
         {{Step::Lost, 0, true}, {Step::Delta, 20, false}, {Step::Key, 150, false}, {Step::Lost, 160, true}}},
        {"no key frame within the interval: asked again by the next picture, once, then waiting twice as long", 0,
         {{Step::Lost, 0, true}, {Step::Delta, kDefault - 1, false}, {Step::Delta, kDefault, true},
          {Step::Delta, kDefault + 33, false}, {Step::Delta, 3 * kDefault - 1, false}, {Step::Delta, 3 * kDefault, true},
          {Step::Lost, 7 * kDefault - 1, false}, {Step::Lost, 7 * kDefault, true}, {Step::Delta, 15 * kDefault, true},
          {Step::Delta, 22 * kDefault, false}, {Step::Delta, 23 * kDefault, true}}},  // at most 8 times as long
        {"a whole key frame ends the backing off", 0,
         {{Step::Lost, 0, true}, {Step::Delta, kDefault, true}, {Step::Delta, kDefault + 10, false},
          {Step::Key, kDefault + 20, false}, {Step::Lost, kDefault + 30, true}, {Step::Delta, 2 * kDefault + 30, true}}},
        {"a loss after the interval asks again", 0, {{Step::Lost, 0, true}, {Step::Lost, kDefault, true}}},
        {"a key frame with a loss of its own does not end the wait", 0,
         {{Step::Lost, 0, true}, {Step::Delta, 40, false}, {Step::Lost, 150, false}, {Step::Key, 160, false},
          {Step::Delta, kDefault - 1, false}, {Step::Delta, kDefault, true}, {Step::Key, kDefault + 100, false},
          {Step::Lost, kDefault + 110, true}}},
        {"a measured round trip sets the interval", 700,
         {{Step::Lost, 0, true}, {Step::Delta, kDefault, false}, {Step::Delta, 700 + KeyFrameRequests::kMarginUs / 1000, true}}},
        {"a round trip beyond the bound is taken as the bound", 60000,
         {{Step::Lost, 0, true},
          {Step::Delta, (KeyFrameRequests::kMaxRoundTripUs + KeyFrameRequests::kMarginUs) / 1000, true}}},
    };
    for (const Case& c : cases) {
        KeyFrameRequests requests;
        // Set before the first step, so that the first wait already uses it; a case with 0 expects
        // the default interval.
        requests.setRoundTrip(c.roundTripMs * 1000);
        const int64_t start = 5'000'000;  // the steady clock's origin is not 0
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const int64_t now = start + step.atMs * 1000;
            // Pictures can trigger a request too: without further losses, the next picture is what
            // notices that the answer is overdue.
            const bool request = step.kind == Step::Lost ? requests.packetLost(now) : requests.picture(step.kind == Step::Key, now);
            EXPECT_EQ(request, step.request) << c.name << ", step " << i;
        }
    }
}
