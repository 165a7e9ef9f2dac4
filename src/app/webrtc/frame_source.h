#pragma once
// Decoded pictures of one remote video track, handed from the decoding thread to the renderers
// that show it. Each renderer has a one-slot mailbox: a newer picture replaces one not yet shown,
// which then counts as dropped.

#include <QVideoFrame>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvalen::webrtc {

struct DecodedFrame {
    QVideoFrame frame;
    int64_t lastPacketUs = 0;  // steady clock, when the picture's last packet arrived (0: unknown)
};

class FrameMailbox {
public:
    // wake runs on the decoding thread whenever the slot goes from empty to full.
    explicit FrameMailbox(std::function<void()> wake) : _wake(std::move(wake)) {}
    // Gives true when an unshown picture was replaced.
    bool put(DecodedFrame frame);
    std::optional<DecodedFrame> take();

private:
    std::mutex _mutex;
    std::optional<DecodedFrame> _slot;
    std::function<void()> _wake;
};

class FrameSource {
public:
    void attach(const std::shared_ptr<FrameMailbox>& mailbox);
    void detach(const std::shared_ptr<FrameMailbox>& mailbox);
    void push(const DecodedFrame& frame);  // decoding thread

    uint64_t framesDropped() const { return _dropped.load(); }

    // Pictures as packed BGRX instead of planar YUV, for a view that draws them from memory (the
    // software scene graph's): converted on the decoding thread, with SIMD, rather than by the
    // view on the UI thread. Read by the decoding thread at each picture.
    void setPacked(bool packed) { _packed.store(packed); }
    bool packed() const { return _packed.load(); }

    // "last packet in -> picture handed to the view", one sample per shown picture (milliseconds).
    void recordShown(int64_t lastPacketUs);
    std::vector<double> takeViewLatencies();

private:
    std::mutex _mutex;
    std::vector<std::weak_ptr<FrameMailbox>> _mailboxes;
    std::vector<double> _viewLatencies;
    std::atomic<uint64_t> _dropped{0};
    std::atomic<bool> _packed{false};
};

}  // namespace korvalen::webrtc
