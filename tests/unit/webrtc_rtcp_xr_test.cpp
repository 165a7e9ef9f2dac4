// Round-trip time from RFC 3611 reference times: the blocks we add to our reports, the answers we
// read from the sender's, and the arithmetic in the compact NTP form.
#include "webrtc/rtcp_xr.h"
#include "support/rtcp_packets.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <vector>

using namespace korvalen::webrtc;

namespace {

using korvalen::test::Bytes;
using korvalen::test::put32;
using korvalen::test::packet;

// Follows a round-trip measurement through RtcpXr: a reference time goes out behind our report,
// the sender returns it with the time it held it, and roundTrip takes both from the arrival time.
// The packets are built byte by byte, so the parsers are checked against the wire format and not
// against the code's own writer. Most cases are tables in which an empty result means that the
// packet or the measurement is not usable.
constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kSender = 0xA1B2C3D4;

// An XR packet from the sender with one DLRR block of (ssrc, lrr, dlrr) sub-blocks.
Bytes dlrr(std::initializer_list<std::array<uint32_t, 3>> subBlocks) {
    // RTCP lengths count 32-bit words less one: the SSRC, the block header and three words per
    // sub-block. One sub-block gives 5, that is 24 bytes.
    Bytes b{0x80, 207, 0, uint8_t(1 + 1 + 3 * subBlocks.size())};
    put32(b, kSender);
    // Block type 5 (DLRR) in the top byte, the block's length without its header in the low half:
    // 0x05000003 for one sub-block.
    put32(b, 5u << 24 | uint32_t(3 * subBlocks.size()));
    for (const auto& s : subBlocks)
        for (uint32_t w : s) put32(b, w);
    return b;
}

Bytes referencePacket(uint32_t ssrc, uint64_t ntpTime) {
    const auto packet = RtcpXr::referencePacket(ssrc, ntpTime);
    return Bytes(packet.begin(), packet.end());
}

// Nothing is put between the parts, so it also serves to assemble a single malformed packet from
// pieces.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes kSenderReport = packet(200, {kSender, 1, 2, 3, 4, 5});
// One CNAME item of two characters fills the second word; the zero word ends the chunk on a word
// boundary.
const Bytes kSdes = packet(202, {kSender, 0x01026162, 0}, 1);

}  // namespace

TEST(RtcpXr, CompactNtpIsTheMiddleOfTheNtpTime) {
    // 1.5 s is 1 in the upper 32 bits and half of 2^32 in the lower. The compact form keeps the
    // low 16 bits of the seconds and the high 16 of the fraction: 0x0001 and 0x8000.
    EXPECT_EQ(RtcpXr::ntp(1'500'000), 0x0000'0001'8000'0000ull);
    EXPECT_EQ(RtcpXr::compactNtp(1'500'000), 0x0001'8000u);
    EXPECT_EQ(RtcpXr::compactNtp(40'000), 2621u);  // 40 ms in 1/65536 s
    // 65536 s later the compact form has wrapped to the same value.
    EXPECT_EQ(RtcpXr::compactNtp(1'500'000 + 65'536'000'000ll), 0x0001'8000u);
}

TEST(RtcpXr, ReferencePacketIsOneXrWithOneRrtrBlock) {
    const Bytes bytes = referencePacket(kOurs, 0x0102'0304'0506'0708ull);
    // Length 4 stands for 20 bytes: header, SSRC, block header (type 4, two words) and the NTP
    // time. Its eight differing bytes would show any swap in byte order.
    EXPECT_EQ(bytes,
              (Bytes{0x80, 207, 0, 4, 0x11, 0x22, 0x33, 0x44, 4, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Behind our receiver report it leaves the compound packet well formed.
    const Bytes compound = join({packet(201, {kOurs}), bytes});
    EXPECT_EQ(RtcpXr::reporter(compound), kOurs);
}

TEST(RtcpXr, ReporterOnlyOfACompoundThatMayGrow) {
    struct Case {
        const char* name;
        Bytes compound;
        std::optional<uint32_t> reporter;
    };
    // A goodbye has to stay last in a compound, so nothing may be added behind it. The truncated
    // report claims 8 bytes and has 5.
    const std::vector<Case> cases = {
        {"receiver report", join({packet(201, {kOurs}), kSdes}), kOurs},
        {"sender report", join({kSenderReport, kSdes}), kSender},
        {"ends with a goodbye", join({packet(201, {kOurs}), packet(203, {kOurs}, 1)}), std::nullopt},
        {"feedback without a report", packet(205, {kOurs, kSender, 0}, 1), std::nullopt},
        {"empty", {}, std::nullopt},
        {"truncated report", Bytes{0x80, 201, 0, 1, 0x11}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RtcpXr::reporter(c.compound), c.reporter) << c.name;
}

TEST(RtcpXr, DelaysAddressedToUsAreReadFromTheSendersReports) {
    using Delays = std::vector<std::array<uint32_t, 3>>;  // sender, lrr, dlrr
    struct Case {
        const char* name;
        Bytes compound;
        Delays delays;
    };
    Bytes truncated = join({kSenderReport, dlrr({{kOurs, 0x1000, 0x20}})});
    // Takes away the dlrr word while the length field still promises it.
    truncated.resize(truncated.size() - 4);
    Bytes padded = dlrr({{kOurs, 0x1000, 0x20}});
    padded[0] |= 0x20;
    // Valid padding needs all three: the P bit, one more word in the length, and a last byte that
    // counts the 4 bytes added.
    padded[3] += 1;
    for (uint8_t b : {0, 0, 0, 4}) padded.push_back(b);
    Bytes wrongVersion = dlrr({{kOurs, 0x1000, 0x20}});
    wrongVersion[0] = 0x40;
    // In the last case the block claims nine words where its packet has one left, although the
    // first of them is our SSRC. DLRR alone is read too, without a sender report before it.
    const std::vector<Case> cases = {
        {"sender report and DLRR", join({kSenderReport, kSdes, dlrr({{kOurs, 0x1000, 0x20}})}), {{kSender, 0x1000, 0x20}}},
        {"DLRR for an unknown SSRC", join({kSenderReport, dlrr({{0x55555555, 0x1000, 0x20}})}), {}},
        {"ours among others", dlrr({{0x55555555, 1, 2}, {kOurs, 3, 4}}), {{kSender, 3, 4}}},
        {"no XR", join({kSenderReport, kSdes}), {}},
        {"XR with only a reference block", referencePacket(kOurs, 1), {}},
        {"truncated XR", truncated, {}},
        {"padded XR", padded, {{kSender, 0x1000, 0x20}}},
        {"version 1", wrongVersion, {}},
        {"block longer than its packet", join({Bytes{0x80, 207, 0, 3}, Bytes{0xA1, 0xB2, 0xC3, 0xD4, 5, 0, 0, 9},
                                              Bytes{0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}}), {}},
    };
    for (const auto& c : cases) {
        Delays got;
        // The sender comes from the XR packet's own header, which is why it is known even without
        // a sender report.
        for (const auto& d : RtcpXr::delaysFor(c.compound, kOurs)) got.push_back({d.sender, d.lrr, d.dlrr});
        EXPECT_EQ(got, c.delays) << c.name;
    }
}

TEST(RtcpXr, RoundTripIsArrivalLessReferenceLessHoldingTime) {
    struct Case {
        const char* name;
        uint32_t arrival, lrr, dlrr;
        std::optional<double> seconds;
    };
    // Across the wrap, 0x800 - 0xFFFFF000 is 0x1800 in 32 bits; less 0x800 leaves 0x1000, or 62.5
    // ms. One unit below zero counts as 0, a whole second below (0x10000 units) as no measurement.
    // The last case comes to 0xFF0000 units, 255 s.
    const std::vector<Case> cases = {
        {"40 ms", 0x0002'0000 + 0x100 + 2621, 0x0002'0000, 0x100, 2621 / 65536.0},
        {"across the 32-bit wrap", 0x0000'0800, 0xFFFF'F000, 0x0000'0800, 0x1000 / 65536.0},
        {"nothing in between", 0x1234'5678, 0x1234'0000, 0x5678, 0.0},
        {"a unit below 0 from rounding", 0x1234'5677, 0x1234'0000, 0x5678, 0.0},
        {"zero LRR: no reference received yet", 0x0001'0000, 0, 0, std::nullopt},
        {"arrival before the reference left", 0x0001'0000, 0x0002'0000, 0, std::nullopt},
        {"longer than a minute", 0x0100'0000, 0x0001'0000, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = RtcpXr::roundTrip(c.arrival, {kSender, c.lrr, c.dlrr});
        // Compared first and fatally, so that both values exist when they are dereferenced below.
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.name;
        if (got) EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.name;
    }
}
