// How long the jitter buffer waits for a missing packet: from the lateness the path shows, with
// room for one more try, between a second (or three tries) and 3 s.
#include "webrtc/repair_deadline.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using korvalen::webrtc::RepairDeadline;

namespace {

constexpr int64_t kStart = 7'000'000;  // the steady clock's origin is not 0
constexpr int64_t kFrameUs = 36'000;   // a picture every 36 ms: 3240 ticks at 90 kHz
constexpr uint32_t kFrameTicks = 3240;

struct Case {
    const char* name;
    int64_t roundTripMs;
    int pictures;                              // one every 36 ms, 3 packets each (a burst)
    std::function<int64_t(int)> extraUs;       // a picture's packets arrive this much later than its capture line
    int64_t askAtMs;                           // after the first packet
    int64_t expectedMs;
};

}  // namespace

TEST(RepairDeadline, WaitsForWhatThePathShowsWithinItsBounds) {
    const int64_t floorMs = RepairDeadline::kFloorUs / 1000;
    auto none = [](int) { return int64_t(0); };
    const std::vector<Case> cases = {
        {"a fast clean path waits the least, a second", 0, 150, none, 5000, floorMs},
        {"a long round trip: three tries and a quarter second", 300, 150, none, 5000, 250 + 3 * 325},
        {"a constant longer path is no lateness", 0, 150, [](int) { return int64_t(200'000); }, 5000, floorMs},
        {"a repair 900 ms late: a quarter more and one try", 0, 150,
         [](int n) { return n == 100 ? int64_t(900'000) : 0; }, 5000, 900 * 5 / 4 + 25},
        {"a queue building to 1.3 s after the link narrowed", 40, 150,
         [](int n) { return n > 99 ? int64_t(n - 99) * 26'000 : 0; }, 5000, 1300 * 5 / 4 + 65},
        {"no more than 3 s, whatever came", 0, 150, [](int n) { return n == 120 ? int64_t(9'000'000) : 0; }, 5000,
         RepairDeadline::kCeilingUs / 1000},
        {"a late repair is forgotten after 10 s", 0, 600, [](int n) { return n == 40 ? int64_t(900'000) : 0; }, 21600,
         floorMs},
        {"a late repair 6 s ago still counts", 0, 360, [](int n) { return n == 180 ? int64_t(900'000) : 0; }, 12960,
         900 * 5 / 4 + 25},
    };
    for (const Case& c : cases) {
        RepairDeadline deadline;
        deadline.setRoundTrip(c.roundTripMs * 1000);
        const uint32_t firstTs = 0xFFFFF000u;  // wraps within the first pictures
        for (int n = 0; n < c.pictures; ++n)
            for (int packet = 0; packet < 3; ++packet)
                deadline.packet(firstTs + uint32_t(n) * kFrameTicks, kStart + n * kFrameUs + c.extraUs(n));
        EXPECT_EQ(deadline.deadlineUs(kStart + c.askAtMs * 1000) / 1000, c.expectedMs) << c.name;
    }
}

TEST(RepairDeadline, GrowsAtOnceAndShrinksSlowly) {
    RepairDeadline deadline;
    int64_t now = kStart;
    uint32_t ts = 0;
    auto feed = [&](int pictures) {
        for (int n = 0; n < pictures; ++n, ts += kFrameTicks, now += kFrameUs) deadline.packet(ts, now);
    };
    // A retransmission arriving now for the picture captured lateUs ago.
    auto repair = [&](int64_t lateUs) { deadline.packet(ts - uint32_t(lateUs * 90 / 1000), now); };
    // A clean path asks for the second the jitter buffer starts with: nothing to change.
    feed(100);
    EXPECT_FALSE(deadline.update(now));
    // A late repair raises it at once.
    repair(1'000'000);
    EXPECT_EQ(deadline.update(now), 1000 * 5 / 4 + 25);
    // A rise of under 5 % waits for a larger one.
    repair(1'020'000);
    EXPECT_FALSE(deadline.update(now));
    repair(1'100'000);
    EXPECT_EQ(deadline.update(now), 1100 * 5 / 4 + 25);
    // Once the late repairs are 10 s old, back to the second; up again at once, down again only
    // after a second.
    feed(300);
    EXPECT_EQ(deadline.update(now), 1000);
    repair(1'100'000);
    EXPECT_EQ(deadline.update(now), 1100 * 5 / 4 + 25);
    feed(10);
    EXPECT_FALSE(deadline.update(now));
    feed(290);
    EXPECT_EQ(deadline.update(now), 1000);
}
