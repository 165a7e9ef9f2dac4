// The freezes of a received stream, counted as the W3C statistics (and a browser receiver) count
// them: on the pictures handed to the view, an interval of at least max(3 x the average,
// average + 150 ms), the average over the latest 30 intervals with this one.
#include "webrtc/receive_meter.h"

#include <gtest/gtest.h>

#include <vector>

using korvalen::webrtc::ReceiveMeter;

namespace {

struct Case {
    const char* name;
    std::vector<int64_t> intervalsMs;  // between pictures handed over, from the first
    uint64_t freezes;
    double freezeSeconds;
};

}  // namespace

TEST(ReceiveMeter, FreezesAreCountedOnPicturesHandedOverByTheStandardRule) {
    const std::vector<int64_t> steady(10, 33);
    auto after = [&](std::vector<int64_t> tail) {
        std::vector<int64_t> all = steady;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"a steady stream does not freeze", steady, 0, 0},
        {"an interval at the bound is a freeze: the bound counts the interval itself in the average",
         // 10 x 33 + 200 over 11 = 48 (whole milliseconds are enough here): max(144, 198) <= 200.
         after({200}), 1, 0.200},
        {"just under the bound is not", after({190}), 0, 0},
        // 9 x 100 + 400 over 10 = 130: max(390, 280) <= 400.
        {"or three times the average when that is more", {100, 100, 100, 100, 100, 100, 100, 100, 100, 400}, 1, 0.400},
        {"just under three times it is not", {100, 100, 100, 100, 100, 100, 100, 100, 100, 380}, 0, 0},
        {"not before five intervals are known", {33, 33, 33, 500}, 0, 0},
        {"each long interval counts, a freeze raises the average of the next ones", after({400, 33, 33, 400}), 2, 0.800},
    };
    for (const Case& c : cases) {
        ReceiveMeter meter;
        int64_t now = 1'000'000;
        meter.pictureHandedOver(now);
        for (int64_t ms : c.intervalsMs) meter.pictureHandedOver(now += ms * 1000);
        const auto figures = meter.snapshot(now);
        EXPECT_EQ(figures.freezeCount, c.freezes) << c.name;
        EXPECT_NEAR(figures.totalFreezesDuration, c.freezeSeconds, 1e-9) << c.name;
    }
}

TEST(ReceiveMeter, DecodedPicturesAloneAreNoFreezes) {
    // A picture that leaves the decoder but never reaches the view does not end a freeze, nor
    // does decoding start one: what counts is what the user is shown.
    ReceiveMeter meter;
    int64_t now = 1'000'000;
    for (int i = 0; i < 10; ++i) meter.pictureHandedOver(now += 33'000);
    for (int i = 0; i < 10; ++i) meter.decoderOut(GST_CLOCK_TIME_NONE, now += 33'000, 1280, 720);
    meter.pictureHandedOver(now += 33'000);
    const auto figures = meter.snapshot(now);
    EXPECT_EQ(figures.framesDecoded, 10u);
    EXPECT_EQ(figures.freezeCount, 1u);
    EXPECT_NEAR(figures.totalFreezesDuration, 0.363, 1e-9);
}
