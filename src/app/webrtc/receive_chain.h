#pragma once
// The receive path, from the jitter buffer to the picture: the jitter buffer's settings and
// probes, one decode chain per remote video stream (depayloader ! parser ! decoder ! appsink, with
// the measuring probes and the stream's key-frame requests, see key_frame_requests.h), a fakesink
// for any other stream, and the RTP session's feedback timing. A hardware decoder that fails once
// the stream runs is replaced by the software one, once.
//
// Threads: everything here but tuneSession() runs on the engine's streaming threads, inside the
// element's signal (pad-added, new-jitterbuffer, deep-element-added); what they share with the
// peer connection is MediaShared, atomics and thread-safe meters only.

#include "webrtc/frame_source.h"
#include "webrtc/receive_meter.h"
#include "webrtc/sctp_delivery.h"
#include "webrtc/stream_admission.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvalen::webrtc {

// Per remote stream (by SSRC), the packets its jitter buffer gave up on: not there, retransmissions
// included, when their picture was due. Kept up to date on the jitter buffer's own thread as it
// gives up, so reading it never waits for the engine. A peer that keeps inventing SSRCs has only the
// latest few remembered.
class JitterBuffers {
public:
    static constexpr size_t kMaxRemembered = 8;
    using Count = std::shared_ptr<std::atomic<uint64_t>>;

    Count add(uint32_t ssrc);
    std::optional<uint64_t> packetsGivenUp(uint32_t ssrc) const;

private:
    mutable std::mutex _mutex;
    std::deque<std::pair<uint32_t, Count>> _counts;
};

// What engine threads read and write directly (everything else stays on the UI thread).
struct MediaShared {
    std::shared_ptr<ReceiveMeter> meter = std::make_shared<ReceiveMeter>();
    std::shared_ptr<FrameSource> frames = std::make_shared<FrameSource>();
    std::atomic<int64_t> lastPacketUs{0};  // anything from the peer
    // Jitter buffer: packets in order pass at once; a gap waits for its retransmission until the
    // picture's time (its capture time at the least delay seen) plus this, which each stream's
    // RepairDeadline keeps to what the path shows: the latest value here (the statistics' target
    // delay). Never under 1 s: under 20 % loss a browser sends a few hundred kbit/s and paces a
    // picture out over up to 210 ms (90th percentile), a key frame over 0.2-1.3 s, and with 400 ms
    // 17 packets in 20 s were given up, each a broken picture and a key-frame request; with 1 s
    // none. (100 ms, one try and rarely two, left 100-125 packets in 15 s lost at 10 %.) What it
    // costs is how long a packet that never comes holds the picture.
    std::atomic<int> latencyMs{1000};
    std::atomic<GstElement*> retransmissionReceiver{nullptr};  // rtprtxreceive, once it exists (owned ref)
    JitterBuffers jitterBuffers;
    std::atomic<int64_t> roundTripUs{0};  // the latest measured to the video sender; 0: none yet
    std::shared_ptr<SctpDelivery> delivery = std::make_shared<SctpDelivery>();  // our SCTP data's acknowledgements
    std::shared_ptr<StreamAdmission> streams = std::make_shared<StreamAdmission>();
    // One video stream is decoded: a second one (another SSRC or payload type) goes to a fakesink.
    std::atomic<bool> decoding{false};
    ~MediaShared() {
        if (GstElement* element = retransmissionReceiver.exchange(nullptr)) gst_object_unref(element);
    }
};

class VideoDecoders {
public:
    // A decoder for the RTP encoding name ("H264", "VP8", "VP9", "AV1"): hardware first, when it can
    // open, else software (only software with softwareOnly). Null when nothing can decode it.
    static GstElement* make(const std::string& encodingName, std::string* implementation, bool* hardware,
                            bool softwareOnly = false);
};

class ReceiveChain {
public:
    // webrtcbin's pad-added: links pad (an RTP source pad) to a new decode chain inside pipeline
    // when it is the connection's first video pad, else to a fakesink. False when a video stream
    // cannot be decoded (the pad is then sunk into a fakesink too).
    static bool link(GstElement* pipeline, GstPad* pad, bool video, const std::shared_ptr<MediaShared>& media);
    // rtpbin's new-jitterbuffer (for the stream ssrc): its settings, and the probes that time
    // packets in and out of it.
    static void jitterBufferAdded(GstElement* jitterBuffer, uint32_t ssrc, const std::shared_ptr<MediaShared>& media);
    // deep-element-added: keeps the retransmission receiver for its counters.
    static void elementAdded(GstElement* element, const std::shared_ptr<MediaShared>& media);
    // The RTP session's feedback timing; once the remote description is applied (the session
    // exists then). Any thread.
    static void tuneSession(GstElement* webrtc);
    // Loads what an H.264 chain is made of (plugins, decoder libraries) ahead of the first stream.
    static void warmUp();
    // For the bus: an ERROR posted by (a part of) a stream's hardware decoder makes that stream
    // change to the software decoder. True when source belongs to such a decoder.
    static bool decoderFailed(GstObject* source);
    // Whether a picture of this size is decoded at all: at most H.264 level 6.2's largest frame,
    // 139,264 macroblocks (8192 x 4352, 35.7 million pixels), no side over 8192, every screen a
    // session shows included. A larger one is refused before the decoder sees it: a sender's
    // 16384 x 16384 would have the decoder hold 400 MB per reference picture and every copy of
    // ours as much again.
    static bool pictureSizeAllowed(int width, int height);
};

}  // namespace korvalen::webrtc
