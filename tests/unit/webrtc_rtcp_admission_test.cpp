// Which of the peer's RTCP reaches the RTP session: a table of compound packets and what of each
// goes on, then the bound on the sources named and the bound on the rate.
#include "webrtc/rtcp_admission.h"
#include "support/rtcp_packets.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using namespace korvalen::webrtc;

namespace {

using korvalen::test::Bytes;
using korvalen::test::put32;
using korvalen::test::packet;
using Kept = std::vector<std::pair<size_t, size_t>>;

// An SDES chunk per SSRC, each with one CNAME item "c" and its terminator, padded.
Bytes sdes(std::initializer_list<uint32_t> ssrcs) {
    // Each chunk is two words: the SSRC, then the item, its terminator and no padding.
    Bytes b{uint8_t(0x80 | ssrcs.size()), 202, 0, uint8_t(2 * ssrcs.size())};
    for (uint32_t ssrc : ssrcs) {
        put32(b, ssrc);
        for (uint8_t byte : {uint8_t(1), uint8_t(1), uint8_t('c'), uint8_t(0)}) b.push_back(byte);
    }
    return b;
}

Bytes join(std::initializer_list<Bytes> packets) {
    Bytes all;
    for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr uint32_t kSender = 0xA1B2C3D4, kOther = 0x01020304;

}  // namespace

TEST(RtcpAdmission, FeedbackAndUnknownTypesAreLeftOutReportsGoOn) {
    const Bytes sr = packet(200, {kSender, 1, 2, 3, 4, 5});
    const Bytes rr = packet(201, {kSender});
    const Bytes pli = packet(206, {kSender, kOther}, 1);
    const Bytes nack = packet(205, {kSender, kOther, 0x00010000}, 1);
    const Bytes bye = packet(203, {kSender}, 1);
    const Bytes xr = packet(207, {kSender, 4u << 24 | 2, 1, 2});
    Bytes badVersion = rr;
    badVersion[0] = 0x40;
    Bytes tooLong = rr;
    tooLong[3] = 9;
    const struct {
        const char* name;
        Bytes compound;
        Kept kept;
    } cases[] = {
        {"SR and SDES", join({sr, sdes({kSender})}), {{0, 28}, {28, 12}}},
        {"RR and PLI", join({rr, pli}), {{0, 8}}},
        {"RR and NACK", join({rr, nack}), {{0, 8}}},
        {"PLI alone", pli, {}},
        {"SDES of two sources", sdes({kSender, kOther}), {{0, 20}}},
        {"RR, XR and BYE", join({rr, xr, bye}), {{0, 8}, {8, 20}, {28, 8}}},
        {"an unknown type", join({rr, packet(210, {kSender})}), {{0, 8}}},
        {"not version 2", badVersion, {}},
        {"a length past the end", tooLong, {}},
        {"a header cut short", Bytes{0x80, 201}, {}},
    };
    for (const auto& c : cases) {
        RtcpAdmission admission;
        EXPECT_EQ(admission.admit(c.compound.data(), c.compound.size(), 0), c.kept) << c.name;
    }
}

TEST(RtcpAdmission, SourcesPastTheBoundAreLeftOutKnownOnesStillGoOn) {
    RtcpAdmission admission;
    int64_t now = 0;
    const auto admitted = [&](uint32_t ssrc) {
        const Bytes rr = packet(201, {ssrc});
        now += 1'000'000;  // the rate is not what is tested here
        return !admission.admit(rr.data(), rr.size(), now).empty();
    };
    for (uint32_t ssrc = 1; ssrc <= RtcpAdmission::kMaxSources; ++ssrc) EXPECT_TRUE(admitted(ssrc)) << ssrc;
    EXPECT_FALSE(admitted(1000));
    const Bytes twoChunks = sdes({1, 1001});  // one chunk names a new source: the packet goes
    now += 1'000'000;
    EXPECT_TRUE(admission.admit(twoChunks.data(), twoChunks.size(), now).empty());
    EXPECT_TRUE(admitted(1));
    EXPECT_TRUE(admitted(RtcpAdmission::kMaxSources));
}

TEST(RtcpAdmission, TheRateIsBoundedAfterABurst) {
    RtcpAdmission admission;
    const Bytes rr = packet(201, {kSender});
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += !admission.admit(rr.data(), rr.size(), 0).empty();
    EXPECT_EQ(passed, int(RtcpAdmission::kBurst));
    const int64_t perPacketUs = int64_t(1e6 / RtcpAdmission::kPacketsPerSecond);
    EXPECT_TRUE(admission.admit(rr.data(), rr.size(), perPacketUs).size() == 1);
    EXPECT_TRUE(admission.admit(rr.data(), rr.size(), perPacketUs).empty());
    // A second at the bounded rate, then a quiet spell fills the burst again.
    passed = 0;
    for (int64_t t = 2 * perPacketUs; t <= 1'000'000 + perPacketUs; t += perPacketUs / 10)
        passed += !admission.admit(rr.data(), rr.size(), t).empty();
    EXPECT_NEAR(passed, RtcpAdmission::kPacketsPerSecond, 2);
}
