#pragma once
// Round-trip time for a side that only receives media (RFC 3611). With no media of our own, no
// sender report of ours comes back in the peer's receiver reports, so the usual RTCP round trip
// does not exist. Instead each of our reports carries a receiver reference time block (RRTR) with
// the time it left; the sender answers with a DLRR sub-block: that time's middle 32 bits (LRR) and
// how long it held it (DLRR). RTT = arrival - LRR - DLRR, all in the compact NTP form (the middle
// 32 bits of a 64-bit NTP time, units of 1/65536 s), which wraps every 65536 s.
//
// The wire format and the arithmetic only: no engine, no clock, no state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvalen::webrtc {

class RtcpXr {
public:
    static constexpr size_t kReferencePacketSize = 20;  // XR header, SSRC, one 12-byte RRTR block

    // A time in microseconds on any steady clock, as a 64-bit NTP time (seconds . 2^-32) and in the
    // compact form. Only we read these times back, so the clock's origin does not matter.
    static uint64_t ntp(int64_t micros);
    static uint32_t compactNtp(int64_t micros);

    // One XR packet from ssrc holding a receiver reference time block for ntpTime.
    static std::array<uint8_t, kReferencePacketSize> referencePacket(uint32_t ssrc, uint64_t ntpTime);

    // The SSRC of the report that opens a compound packet (SR or RR) when more packets may be put
    // after it, i.e. it ends without a BYE; nullopt otherwise.
    static std::optional<uint32_t> reporter(std::span<const uint8_t> compound);

    struct Delay {
        uint32_t sender;  // SSRC of the XR packet: the media sender that answered
        uint32_t lrr;     // our reference time it received, compact form
        uint32_t dlrr;    // how long it held it before sending, 1/65536 s
    };
    // Every DLRR sub-block addressed to ssrc in the XR packets of a compound packet. A malformed
    // packet ends the walk; what was read before it is kept.
    static std::vector<Delay> delaysFor(std::span<const uint8_t> compound, uint32_t ssrc);

    // Seconds from a sub-block received at arrival (compact form), modulo the 32-bit wrap. nullopt
    // when it holds no measurement: LRR 0 (the sender has no reference time yet) or a time before
    // the reference left. A result just below 0 (the 15 us units rounding on both sides) is 0.
    static std::optional<double> roundTrip(uint32_t arrival, const Delay& delay);
};

}  // namespace korvalen::webrtc
