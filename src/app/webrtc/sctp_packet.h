#pragma once
// Reading the SCTP packets that pass webrtcbin's SCTP encoder and decoder (RFC 9260, section 3):
// a 12-byte common header, then chunks of type, flags and a 16-bit length that counts the chunk's
// 4-byte header and its value but not the padding to four bytes. What the peer sends is read here
// before the SCTP stack has checked it, so a length that does not fit ends the walk.
//
// Threads: plain functions, called on whichever streaming thread observes the packet.

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

namespace korvalen::webrtc::sctp {

constexpr uint8_t kData = 0, kSack = 3, kAbort = 6, kNrSack = 16, kIData = 64;

inline uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t read32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
    uint8_t type = 0, flags = 0;
    const uint8_t* value = nullptr;  // what follows the chunk's header
    size_t valueSize = 0;
};

// Calls visit(chunk) for each whole chunk of the packet, in order; a chunk whose length is under
// its header or past the packet's end, and all after it, are not visited.
template <typename Visit>
void forEachChunk(const uint8_t* packet, size_t size, Visit visit) {
    constexpr size_t kCommonHeader = 12, kChunkHeader = 4;
    if (!packet) return;
    for (size_t at = kCommonHeader; at + kChunkHeader <= size;) {
        const size_t length = read16(packet + at + 2);
        if (length < kChunkHeader || at + length > size) return;
        visit(Chunk{packet[at], packet[at + 1], packet + at + kChunkHeader, length - kChunkHeader});
        at += (length + 3) & ~size_t(3);
    }
}

// Calls read(data, size) for each packet a pad probe sees: its buffer, or each of its buffer list.
template <typename Read>
void forEachPacket(GstPadProbeInfo* info, Read read) {
    const auto mapped = [&](GstBuffer* buffer) {
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        read(static_cast<const uint8_t*>(map.data), size_t(map.size));
        gst_buffer_unmap(buffer, &map);
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) mapped(GST_PAD_PROBE_INFO_BUFFER(info));
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) mapped(gst_buffer_list_get(list, i));
    }
}

}  // namespace korvalen::webrtc::sctp
