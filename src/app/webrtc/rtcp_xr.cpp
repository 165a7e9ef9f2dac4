#include "webrtc/rtcp_xr.h"

namespace korvalen::webrtc {

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kBye = 203;
constexpr uint8_t kExtendedReport = 207;
constexpr uint8_t kReferenceBlock = 4;  // RRTR
constexpr uint8_t kDelayBlock = 5;      // DLRR
constexpr size_t kSubBlockSize = 12;
// Rounding to 15 us units on each side may put a round trip of almost nothing a unit or two below
// 0; further below, the sub-block does not answer a reference of ours.
constexpr int32_t kRoundingUnits = 4;
// A round trip longer than a minute does not answer a reference of the last few seconds.
constexpr int32_t kLongestUnits = 60 * 65536;

uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void write32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Calls visit(type, packet) for each packet of a compound packet whose header and length fit; a
// packet that does not fit, or a version other than 2, ends the walk. visit returns false to stop.
template <typename Visit>
void eachPacket(std::span<const uint8_t> compound, Visit visit) {
    size_t offset = 0;
    while (offset + 4 <= compound.size()) {
        const uint8_t* header = compound.data() + offset;
        if ((header[0] >> 6) != 2) return;
        const size_t length = (size_t(read16(header + 2)) + 1) * 4;
        if (offset + length > compound.size()) return;
        if (!visit(header[1], compound.subspan(offset, length))) return;
        offset += length;
    }
}

}  // namespace

uint64_t RtcpXr::ntp(int64_t micros) {
    const uint64_t us = micros < 0 ? 0 : uint64_t(micros);
    const uint64_t seconds = us / 1'000'000;
    const uint64_t fraction = ((us % 1'000'000) << 32) / 1'000'000;
    return seconds << 32 | fraction;
}

uint32_t RtcpXr::compactNtp(int64_t micros) { return uint32_t(ntp(micros) >> 16); }

std::array<uint8_t, RtcpXr::kReferencePacketSize> RtcpXr::referencePacket(uint32_t ssrc, uint64_t ntpTime) {
    std::array<uint8_t, kReferencePacketSize> packet{};
    packet[0] = 2 << 6;  // version 2, no padding
    packet[1] = kExtendedReport;
    packet[3] = kReferencePacketSize / 4 - 1;
    write32(&packet[4], ssrc);
    packet[8] = kReferenceBlock;
    packet[11] = 2;  // block length in 32-bit words after its header
    write32(&packet[12], uint32_t(ntpTime >> 32));
    write32(&packet[16], uint32_t(ntpTime));
    return packet;
}

std::optional<uint32_t> RtcpXr::reporter(std::span<const uint8_t> compound) {
    std::optional<uint32_t> ssrc;
    bool first = true, bye = false;
    eachPacket(compound, [&](uint8_t type, std::span<const uint8_t> packet) {
        if (first && (type == kSenderReport || type == kReceiverReport) && packet.size() >= 8) ssrc = read32(&packet[4]);
        first = false;
        bye = bye || type == kBye;
        return true;
    });
    if (bye) return std::nullopt;
    return ssrc;
}

std::vector<RtcpXr::Delay> RtcpXr::delaysFor(std::span<const uint8_t> compound, uint32_t ssrc) {
    std::vector<Delay> delays;
    eachPacket(compound, [&](uint8_t type, std::span<const uint8_t> packet) {
        if (type != kExtendedReport) return true;
        if (packet.size() < 8) return false;
        size_t end = packet.size();
        if (packet[0] & 0x20) {  // padding: its last byte counts it
            const size_t padding = packet[end - 1];
            if (padding == 0 || padding > end - 8) return false;
            end -= padding;
        }
        const uint32_t sender = read32(&packet[4]);
        size_t offset = 8;
        while (offset + 4 <= end) {
            const uint8_t blockType = packet[offset];
            const size_t length = (size_t(read16(&packet[offset + 2])) + 1) * 4;
            if (offset + length > end) return false;
            if (blockType == kDelayBlock) {
                for (size_t sub = offset + 4; sub + kSubBlockSize <= offset + length; sub += kSubBlockSize) {
                    if (read32(&packet[sub]) == ssrc) delays.push_back({sender, read32(&packet[sub + 4]), read32(&packet[sub + 8])});
                }
            }
            offset += length;
        }
        return true;
    });
    return delays;
}

std::optional<double> RtcpXr::roundTrip(uint32_t arrival, const Delay& delay) {
    if (delay.lrr == 0) return std::nullopt;
    const int32_t units = int32_t(arrival - delay.lrr - delay.dlrr);
    if (units < -kRoundingUnits || units > kLongestUnits) return std::nullopt;
    return units < 0 ? 0.0 : units / 65536.0;
}

}  // namespace korvalen::webrtc
