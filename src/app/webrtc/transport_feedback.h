#pragma once
// Transport-wide congestion-control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01),
// built here and sent with the RTP session's own reports instead of the session's feedback. The
// session's (GStreamer 1.22) had two faults a congestion-controlled sender pays for: each feedback
// starts at the first packet received since the one before, so a packet lost just after that one
// was in no feedback at all (43 of 488 packets dropped at a capacity drop, 9 %: the sender never
// learnt they were lost); and a feedback was built only when a packet arrived, so the last packets
// before a pause in the stream were acknowledged 374-514 ms late. Here each feedback starts where
// the previous one ended, and pending packets go out with the next report (every 25-75 ms).
//
// Threads: received() on the thread that receives RTP, take() on the session's RTCP thread.

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::webrtc {

class TransportFeedback {
public:
    // Packets reported in one feedback at most (~1 KB of it at worst, inside a report's MTU);
    // more wait for the next.
    static constexpr int kMaxPacketsPerFeedback = 400;
    // Packets kept before a feedback: a sender's 0.2 s at 50 Mbit/s.
    static constexpr size_t kMaxPending = 1000;

    // A packet with this transport-wide sequence number arrived.
    void received(uint16_t seq, int64_t arrivalUs);
    // The feedback's FCI (base, count, reference time, feedback count, chunks, deltas): every
    // packet from where the previous feedback ended to the latest one received, those that did not
    // come reported as not received. nullopt when nothing came since the previous feedback.
    std::optional<std::vector<uint8_t>> take();
    // The whole RTCP packet (RTPFB, FMT 15) around an FCI, padded to 32 bits.
    static std::vector<uint8_t> packet(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint8_t>& fci);

    // The extension's id in a session description ("a=extmap:ID[/direction] URI"); nullopt when
    // it was not negotiated.
    static std::optional<int> extensionId(const std::string& sdp);
    // Hooks onto webrtcbin's RTP session 0 (BUNDLE: the one session), once the remote description
    // is applied: the packets arriving with the extension extensionId, the feedback added to each
    // report the session sends, and the session's own feedback dropped. Once per session.
    static void attach(GstElement* webrtc, int extensionId);
    // The same onto an rtpbin's session 0 (for a test without webrtcbin).
    static void attachToRtpBin(GstElement* rtpbin, int extensionId);

    uint32_t mediaSsrc() const;
    void setMediaSsrc(uint32_t ssrc);

private:
    mutable std::mutex _mutex;
    std::map<int64_t, int64_t> _pending;  // unwrapped sequence number -> arrival
    bool _started = false;
    int64_t _last = 0;   // the latest sequence number seen, unwrapped
    int64_t _next = 0;   // the first not yet reported
    uint8_t _feedbackCount = 0;
    uint32_t _mediaSsrc = 0;
};

}  // namespace korvalen::webrtc
