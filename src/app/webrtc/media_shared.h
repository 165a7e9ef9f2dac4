#pragma once
// What the engine's threads read and write directly for one peer connection: the receive path's
// meters and shared settings (everything else stays on the UI thread).
//
// Threads: any; every member is an atomic or a thread-safe object.

#include "webrtc/frame_source.h"
#include "webrtc/jitter_buffer.h"
#include "webrtc/receive_meter.h"
#include "webrtc/sctp_delivery.h"
#include "webrtc/stream_admission.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace korvalen::webrtc {

struct MediaShared {
    std::shared_ptr<ReceiveMeter> meter = std::make_shared<ReceiveMeter>();
    std::shared_ptr<FrameSource> frames = std::make_shared<FrameSource>();
    std::atomic<int64_t> lastPacketUs{0};  // anything from the peer
    // How long the jitter buffer lets a gap wait for its retransmission: the latest a stream's
    // RepairDeadline gave it (the statistics' target delay), never under 1 s, since under 20 % loss
    // a browser paces one key frame out over 0.2-1.3 s. The runs behind it are in
    // docs/webrtc-statistics.md, "Loss repair and key-frame requests".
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

}  // namespace korvalen::webrtc
