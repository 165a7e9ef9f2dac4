#pragma once
// What of the peer's RTCP reaches the RTP session. The session makes a source, with a statistics
// object of its own, for every SSRC an RTCP packet names: receiver reports from a new SSRC each
// packet (5,000/s) left 3,574 inbound-rtp objects after 5 s, each report's conversion on the UI
// thread longer, and the video figures gone. This side sends no media, so the peer's feedback
// (RTPFB, PSFB: 10,000 picture-loss requests a second) has nothing to act on; the sources named
// are bounded; and the rest is bounded in rate, far above what a sender sends (a report a second
// or two per stream).
//
// Threads: admit() runs on the streaming thread of the RTP session's RTCP input; the tracker is
// guarded by the attachment's mutex.

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace korvalen::webrtc {

class RtcpAdmission {
public:
    static constexpr size_t kMaxSources = 8;            // the peer's senders and their reporters
    static constexpr double kPacketsPerSecond = 100;    // compound packets, after a burst of
    static constexpr double kBurst = 200;

    // The packets of one compound RTCP packet that go on, as (offset, length) in order: none when
    // it is malformed or over the rate; each packet that is feedback, of an unknown type, or names
    // a source past the first kMaxSources is left out.
    std::vector<std::pair<size_t, size_t>> admit(const uint8_t* data, size_t size, int64_t nowUs);

    // Whether an SRTCP packet from this sender may be decrypted at all (its SSRC is in the clear):
    // a known sender, or room for one more. The SRTP decoder keeps libsrtp's state for every sender
    // SSRC it meets: reports from a new SSRC each packet at 5,000/s took RSS 104 -> 458 MB in 5 s
    // and the picture to 4 fps (with this, +2 MB and 30 fps).
    bool mayDecrypt(uint32_t ssrc) { return knows(ssrc); }

    // Applies admit() to every RTCP packet into rtpbin, for the element's lifetime.
    static void attach(GstElement* rtpbin);
    // Applies mayDecrypt() to every SRTCP packet into srtpdec, for the element's lifetime.
    static void guardDecoder(GstElement* srtpDecoder);

private:
    bool knows(uint32_t ssrc);
    std::set<uint32_t> _sources;
    double _tokens = kBurst;
    int64_t _lastUs = -1;
};

}  // namespace korvalen::webrtc
