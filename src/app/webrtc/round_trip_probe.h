#pragma once
// Measures the round trip on an RTP session's own RTCP (RFC 3611, see rtcp_xr.h): a receiver
// reference time block goes into every regular report we send, and the DLRR answers in the
// sender's reports give one measurement each.
//
// Threading: the hooks run on the session's RTCP thread and the receiving streaming thread; each
// measurement is handed to `report` right there, which must only post it on.

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace korvalen::webrtc {

class RoundTripProbe {
public:
    // sender: the SSRC of the media sender that answered; seconds: the round trip.
    using Report = std::function<void(uint32_t sender, double seconds)>;

    // Hooks onto webrtcbin's RTP session (BUNDLE: the one session), which exists once the remote
    // description is applied. Once per session: later calls (renegotiations) do nothing.
    static void attach(GstElement* webrtc, Report report);
};

// What the measurements add up to, as W3C reports them: per sender (the remote-outbound-rtp
// object of its SSRC) and the latest of all (the selected candidate pair's, which under BUNDLE
// is the path these reports take). UI thread only.
class RoundTrips {
public:
    static constexpr size_t kMaxSenders = 8;  // one video sender in practice; more are not kept

    struct Figures {
        double latest = 0;  // seconds
        double total = 0;
        uint64_t count = 0;
    };

    void add(uint32_t sender, double seconds);
    const std::map<uint32_t, Figures>& bySender() const { return _bySender; }
    std::optional<double> latest() const { return _latest; }

private:
    std::map<uint32_t, Figures> _bySender;
    std::optional<double> _latest;
};

}  // namespace korvalen::webrtc
