#include "webrtc/sctp_delivery.h"

#include "webrtc/frame_source.h"

namespace korvalen::webrtc {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0, kSack = 3, kAbort = 6, kNrSack = 16, kIData = 64;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }  // serial number arithmetic (RFC 1982)

// Calls chunk(type, value, valueSize) for each whole chunk of the packet.
template <typename Chunk>
void forEachChunk(const uint8_t* packet, size_t size, Chunk chunk) {
    if (!packet || size < kCommonHeader) return;
    size_t offset = kCommonHeader;
    while (offset + 4 <= size) {
        const uint8_t type = packet[offset];
        const size_t length = size_t(packet[offset + 2]) << 8 | packet[offset + 3];
        if (length < 4 || offset + length > size) return;
        chunk(type, packet + offset + 4, length - 4);
        offset += (length + 3) & ~size_t(3);
    }
}

}  // namespace

void SctpDeliveryTracker::sent(const uint8_t* packet, size_t size, int64_t nowUs) {
    forEachChunk(packet, size, [&](uint8_t type, const uint8_t* value, size_t valueSize) {
        if ((type != kData && type != kIData) || valueSize < 4) return;
        const uint32_t tsn = be32(value);
        if (_highest && !after(tsn, *_highest)) return;  // a retransmission
        _highest = tsn;
        if (_noted.size() < kMaxNoted) _noted.emplace_back(tsn, nowUs);
    });
}

void SctpDeliveryTracker::received(const uint8_t* packet, size_t size) {
    forEachChunk(packet, size, [&](uint8_t type, const uint8_t* value, size_t valueSize) {
        if (type == kAbort) {
            _noted.clear();
        } else if ((type == kSack || type == kNrSack) && valueSize >= 4) {
            const uint32_t cumulative = be32(value);
            while (!_noted.empty() && !after(_noted.front().first, cumulative)) _noted.pop_front();
        }
    });
}

void SctpDelivery::sent(const uint8_t* packet, size_t size, int64_t nowUs) {
    std::lock_guard lock(_mutex);
    _tracker.sent(packet, size, nowUs);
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
    const int64_t now = steadyMicros();
    const auto observe = [&](GstBuffer* buffer) {
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        if constexpr (Outgoing) delivery.sent(map.data, map.size, now);
        else delivery.received(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) observe(GST_PAD_PROBE_INFO_BUFFER(info));
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) observe(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

template <bool Outgoing>
void attach(GstElement* element, const char* padName, Shared delivery) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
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
