// When input may go out on the control channel: the rule that keeps a dead path from being fed
// input it would deliver seconds late, and what of our SCTP data it sees unacknowledged.
#include "services/control_path.h"
#include "webrtc/sctp_delivery.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalen;
using korvalen::webrtc::SctpDeliveryTracker;

namespace {

constexpr int64_t ms = 1000;
constexpr int64_t t0 = 100'000 * ms;

// A peer heard every `every` from t0 until `until`, the rule judged at each tick of 25 ms; then
// the signs of the given moment.
struct SteadyPeer {
    ControlPath path;
    int64_t heard = 0;
    void steady(int64_t from, int64_t until, int64_t every) {
        for (int64_t t = from; t <= until; t += 25 * ms) {
            if (t - heard >= every) heard = t;
            path.update({t, heard, 0, 0, false});
        }
    }
};

TEST(ControlPath, SilenceBreaksThePathAfterTwiceThePeersLongestGapAtLeastAQuarterSecond) {
    struct Case {
        const char* name;
        int64_t every;          // the peer's rhythm
        int64_t silentFor;      // then nothing heard for this long
        bool works;
    };
    const std::vector<Case> cases = {
        {"30 fps, 200 ms quiet", 33 * ms, 200 * ms, true},
        {"30 fps, 300 ms quiet", 33 * ms, 300 * ms, false},
        {"one report a second, 1.8 s quiet", 1000 * ms, 1800 * ms, true},
        {"one report a second, 2.2 s quiet", 1000 * ms, 2200 * ms, false},
        {"very slow peer: 3 s at most", 2000 * ms, 3100 * ms, false},
    };
    for (const auto& c : cases) {
        SteadyPeer run;
        run.path.reset(t0);
        run.steady(t0, t0 + 6000 * ms, c.every);
        ASSERT_TRUE(run.path.works()) << c.name;
        const int64_t last = run.heard;
        run.path.update({last + c.silentFor, last, 0, 0, false});
        EXPECT_EQ(run.path.works(), c.works) << c.name;
        if (!c.works) EXPECT_EQ(run.path.reason(), ControlPath::Reason::Silence) << c.name;
    }
}

TEST(ControlPath, UntilThePeersRhythmIsKnownOnlyLongSilenceCounts) {
    ControlPath path;
    path.reset(t0);
    EXPECT_FALSE(path.update({t0 + 1500 * ms, t0, 0, 0, false}));
    EXPECT_TRUE(path.works());
    EXPECT_TRUE(path.update({t0 + 3100 * ms, t0, 0, 0, false}));
    EXPECT_FALSE(path.works());
}

TEST(ControlPath, DataUnacknowledgedPastTheLimitAndARoundTripBreaksIt) {
    struct Case {
        const char* name;
        int64_t waiting;  // how long our oldest data has waited
        int64_t roundTrip;
        bool works;
    };
    const std::vector<Case> cases = {
        {"a delayed acknowledgement", 220 * ms, 1 * ms, true},
        {"past the limit", 260 * ms, 1 * ms, false},
        {"a long path's round trip", 380 * ms, 150 * ms, true},
        {"past it on a long path", 420 * ms, 150 * ms, false},
    };
    for (const auto& c : cases) {
        SteadyPeer run;
        run.path.reset(t0);
        run.steady(t0, t0 + 3000 * ms, 33 * ms);
        const int64_t now = run.heard + 10 * ms;  // the peer still heard: only the data tells
        run.path.update({now, run.heard, now - c.waiting, c.roundTrip, false});
        EXPECT_EQ(run.path.works(), c.works) << c.name;
        if (!c.works) EXPECT_EQ(run.path.reason(), ControlPath::Reason::Unacknowledged) << c.name;
    }
}

TEST(ControlPath, ALostConnectionBreaksIt) {
    ControlPath path;
    path.reset(t0);
    EXPECT_TRUE(path.update({t0 + 10 * ms, t0, 0, 0, true}));
    EXPECT_EQ(path.reason(), ControlPath::Reason::Connection);
}

TEST(ControlPath, WorksAgainOnlyWhenThePeerIsHeardAndNothingOfOursIsHeldUp) {
    SteadyPeer run;
    run.path.reset(t0);
    run.steady(t0, t0 + 3000 * ms, 33 * ms);
    const int64_t dead = run.heard;
    // Sent into the dead path 100 ms after it died, before the silence showed.
    const int64_t sent = dead + 100 * ms;
    run.path.update({dead + 260 * ms, dead, sent, 0, false});
    ASSERT_FALSE(run.path.works());
    // Still silent; then the connection says so too.
    EXPECT_FALSE(run.path.update({dead + 4000 * ms, dead, sent, 0, true}));
    // The path is back: pictures arrive, but what it kept is not acknowledged yet.
    const int64_t back = dead + 8000 * ms;
    EXPECT_FALSE(run.path.update({back, back, sent, 0, false}));
    EXPECT_FALSE(run.path.update({back + 25 * ms, back + 20 * ms, sent, 0, false}));
    EXPECT_FALSE(run.path.works());
    // Acknowledged at last (the SCTP stack's next retransmission).
    EXPECT_TRUE(run.path.update({back + 3000 * ms, back + 2990 * ms, 0, 0, false}));
    EXPECT_TRUE(run.path.works());
    // That gap held our data up: not the peer's rhythm, so a quarter second breaks it again.
    EXPECT_TRUE(run.path.update({back + 3300 * ms, back + 2990 * ms, 0, 0, false}));
}

TEST(ControlPath, AQuietPeerThatHeldNothingUpTeachesItsRhythm) {
    SteadyPeer run;
    run.path.reset(t0);
    run.steady(t0, t0 + 3000 * ms, 33 * ms);
    const int64_t last = run.heard;
    run.path.update({last + 300 * ms, last, 0, 0, false});
    ASSERT_FALSE(run.path.works());  // a still picture: the peer sends once a second now
    EXPECT_TRUE(run.path.update({last + 1000 * ms, last + 1000 * ms, 0, 0, false}));
    EXPECT_FALSE(run.path.update({last + 1900 * ms, last + 1000 * ms, 0, 0, false}));
    EXPECT_TRUE(run.path.works());
}

// SCTP packets: a common header, then chunks, each given as its type and then its value.
std::vector<uint8_t> packet(const std::vector<std::vector<uint8_t>>& chunks) {
    std::vector<uint8_t> bytes(12, 0);
    for (const auto& chunk : chunks) {
        const size_t length = 4 + chunk.size() - 1;
        bytes.insert(bytes.end(), {chunk[0], 0, uint8_t(length >> 8), uint8_t(length)});
        bytes.insert(bytes.end(), chunk.begin() + 1, chunk.end());
        while (bytes.size() % 4) bytes.push_back(0);
    }
    return bytes;
}
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> data(uint8_t type, uint32_t tsn) {
    std::vector<uint8_t> c{type};
    for (uint8_t b : be32(tsn)) c.push_back(b);
    c.insert(c.end(), {0, 0, 0, 0, 0, 0, 0, 51, 'x'});  // stream, sequence, protocol, payload
    return c;
}
std::vector<uint8_t> sack(uint8_t type, uint32_t cumulative) {
    std::vector<uint8_t> c{type};
    for (uint8_t b : be32(cumulative)) c.push_back(b);
    c.insert(c.end(), {0, 1, 0, 0, 0, 0, 0, 0});  // receiver window, no gaps, no duplicates
    return c;
}

void sent(SctpDeliveryTracker& t, const std::vector<std::vector<uint8_t>>& chunks, int64_t at) {
    const auto bytes = packet(chunks);
    t.sent(bytes.data(), bytes.size(), at);
}
void received(SctpDeliveryTracker& t, const std::vector<std::vector<uint8_t>>& chunks) {
    const auto bytes = packet(chunks);
    t.received(bytes.data(), bytes.size());
}

TEST(SctpDeliveryTracker, TheOldestUnacknowledgedChunkKeepsItsFirstSendingTime) {
    SctpDeliveryTracker t;
    EXPECT_EQ(t.oldestUnackedUs(), 0);
    sent(t, {data(0, 10), data(0, 11)}, 1000);
    sent(t, {data(64, 12)}, 2000);  // I-DATA counts too
    sent(t, {data(0, 10)}, 5000);   // a retransmission: still 1000
    EXPECT_EQ(t.oldestUnackedUs(), 1000);
    received(t, {sack(3, 10)});
    EXPECT_EQ(t.oldestUnackedUs(), 1000);  // 11 was sent with 10
    received(t, {sack(16, 11)});            // NR-SACK
    EXPECT_EQ(t.oldestUnackedUs(), 2000);
    received(t, {sack(3, 12)});
    EXPECT_EQ(t.oldestUnackedUs(), 0);
}

TEST(SctpDeliveryTracker, TsnsWrapAroundAndAnAbortEndsTheWait) {
    SctpDeliveryTracker t;
    sent(t, {data(0, 0xFFFFFFFF)}, 1000);
    sent(t, {data(0, 0)}, 2000);
    received(t, {sack(3, 0xFFFFFFFF)});
    EXPECT_EQ(t.oldestUnackedUs(), 2000);
    received(t, {{6}});  // ABORT
    EXPECT_EQ(t.oldestUnackedUs(), 0);
}

TEST(SctpDeliveryTracker, MalformedPacketsChangeNothing) {
    SctpDeliveryTracker t;
    sent(t, {data(0, 7)}, 1000);
    std::vector<uint8_t> bad = packet({sack(3, 7)});
    bad[14] = 0xFF;  // a chunk length past the packet's end
    t.received(bad.data(), bad.size());
    t.received(bad.data(), 11);  // shorter than the common header
    t.received(nullptr, 0);
    EXPECT_EQ(t.oldestUnackedUs(), 1000);
}

}  // namespace
