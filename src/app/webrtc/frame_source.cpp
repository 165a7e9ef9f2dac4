/*
 * Hands decoded pictures from one thread to others and gathers how long they took to be shown.
 * push() puts a picture into the slot of every live mailbox, where take() empties it again. Source
 * and mailbox have separate locks, and push() lets go of its own before it enters a mailbox.
 */
#include "webrtc/frame_source.h"

#include "platform/clock.h"

#include <algorithm>
#include <chrono>

namespace korvalen::webrtc {

bool FrameMailbox::put(DecodedFrame frame) {
    bool replaced;
    {
        std::lock_guard lock(_mutex);
        replaced = _slot.has_value();
        _slot = std::move(frame);
    }
    // Outside the lock, so wake may call take() itself. A replaced picture needs no wake, as the
    // slot was already full.
    if (!replaced && _wake) _wake();
    return replaced;
}

std::optional<DecodedFrame> FrameMailbox::take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_slot, std::nullopt);
}

void FrameSource::attach(const std::shared_ptr<FrameMailbox>& mailbox) {
    std::lock_guard lock(_mutex);
    _mailboxes.push_back(mailbox);
}

void FrameSource::detach(const std::shared_ptr<FrameMailbox>& mailbox) {
    std::lock_guard lock(_mutex);
    std::erase_if(_mailboxes, [&](const auto& weak) {
        auto known = weak.lock();
        return !known || known == mailbox;
    });
}

void FrameSource::push(const DecodedFrame& frame) {
    // Held strongly so that a mailbox outlives its put(), which runs without _mutex, so a wake may
    // attach or detach.
    std::vector<std::shared_ptr<FrameMailbox>> targets;
    {
        std::lock_guard lock(_mutex);
        for (const auto& weak : _mailboxes)
            if (auto mailbox = weak.lock()) targets.push_back(std::move(mailbox));
    }
    for (const auto& mailbox : targets)
        if (mailbox->put(frame)) ++_dropped;
}

void FrameSource::recordShown(int64_t lastPacketUs) {
    if (lastPacketUs <= 0) return;
    const double ms = double(platform::steadyMicros() - lastPacketUs) / 1000.0;
    std::lock_guard lock(_mutex);
    // Samples beyond a million are left out until takeViewLatencies() empties the list.
    if (_viewLatencies.size() < 1'000'000) _viewLatencies.push_back(ms);
}

std::vector<double> FrameSource::takeViewLatencies() {
    std::lock_guard lock(_mutex);
    return std::exchange(_viewLatencies, {});
}

}  // namespace korvalen::webrtc
