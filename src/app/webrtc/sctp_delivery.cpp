/*
 * Times how long outgoing SCTP data has waited for the peer's acknowledgement. Pad probes on the
 * encoder's src and the decoder's sink pass packets to a SctpDelivery, which updates its tracker
 * under the mutex. New TSNs queue with their send time and acknowledgements remove them from the
 * front. The front's time is then published to an atomic, so readers take no lock.
 */
#include "webrtc/sctp_delivery.h"

#include "platform/clock.h"
#include "webrtc/sctp_packet.h"

namespace korvalen::webrtc {

namespace {

// Serial number arithmetic (RFC 1982): a TSN after another across the wrap.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

}  // namespace

void SctpDeliveryTracker::sent(const uint8_t* packet, size_t size, int64_t nowUs) {
    sctp::forEachChunk(packet, size, [&](const sctp::Chunk& chunk) {
        if ((chunk.type != sctp::kData && chunk.type != sctp::kIData) || chunk.valueSize < 4) return;
        const uint32_t tsn = sctp::read32(chunk.value);
        // Across the wrap, TSN 2 still comes after 0xFFFFFFFE: the difference is 4, positive as
        // int32_t.
        if (_highest && !after(tsn, *_highest)) return;  // a retransmission
        _highest = tsn;
        if (_noted.size() < kMaxNoted) _noted.emplace_back(tsn, nowUs);
    });
}

void SctpDeliveryTracker::received(const uint8_t* packet, size_t size) {
    sctp::forEachChunk(packet, size, [&](const sctp::Chunk& chunk) {
        if (chunk.type == sctp::kAbort) {
            _noted.clear();
        } else if ((chunk.type == sctp::kSack || chunk.type == sctp::kNrSack) && chunk.valueSize >= 4) {
            // Noted TSNs rise from front to back, so popping the front is enough: of 10, 11 and
            // 12, a cumulative 11 leaves 12. Gap blocks are not read, so a chunk received out of
            // order still waits.
            const uint32_t cumulative = sctp::read32(chunk.value);
            while (!_noted.empty() && !after(_noted.front().first, cumulative)) _noted.pop_front();
        }
    });
}

void SctpDelivery::sent(const uint8_t* packet, size_t size, int64_t nowUs) {
    std::lock_guard lock(_mutex);
    _tracker.sent(packet, size, nowUs);
    // Stored before the lock is released, so the two streaming threads cannot publish their
    // results in the wrong order.
    _oldestUnackedUs.store(_tracker.oldestUnackedUs());
}

void SctpDelivery::received(const uint8_t* packet, size_t size) {
    std::lock_guard lock(_mutex);
    _tracker.received(packet, size);
    _oldestUnackedUs.store(_tracker.oldestUnackedUs());
}

namespace {

using Shared = std::shared_ptr<SctpDelivery>;
void release(gpointer data) { delete static_cast<Shared*>(data); }

template <bool Outgoing>
GstPadProbeReturn onPackets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    SctpDelivery& delivery = **static_cast<Shared*>(data);
    const int64_t now = platform::steadyMicros();
    sctp::forEachPacket(info, [&](const uint8_t* packet, size_t size) {
        if constexpr (Outgoing) delivery.sent(packet, size, now);
        else delivery.received(packet, size);
    });
    return GST_PAD_PROBE_OK;
}

template <bool Outgoing>
void attach(GstElement* element, const char* padName, Shared delivery) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    // The probe gets its own heap copy of the shared pointer, which release deletes when the probe
    // is removed.
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onPackets<Outgoing>, new Shared(std::move(delivery)), release);
    gst_object_unref(pad);
}

}  // namespace

void SctpDelivery::attachEncoder(GstElement* sctpenc, std::shared_ptr<SctpDelivery> delivery) {
    attach<true>(sctpenc, "src", std::move(delivery));
}

void SctpDelivery::attachDecoder(GstElement* sctpdec, std::shared_ptr<SctpDelivery> delivery) {
    attach<false>(sctpdec, "sink", std::move(delivery));
}

}  // namespace korvalen::webrtc
