/*
 * Lets through only H.264 units whose type used() accepts, checked at two points.
 * guardDepayloader() puts a probe on the depayloader's input that judges RTP payloads by their
 * headers and drops whole packets. makeParser() puts another on the parser's input, where
 * keepUsed() searches the byte stream for start codes and cuts out single units. Both probes take
 * buffers and buffer lists, and drop a list left empty.
 */
#include "webrtc/h264_units.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <utility>
#include <vector>

namespace korvalen::webrtc {

namespace {

// Where the next start code (00 00 01) begins at or after from; size when there is none.
size_t nextStartCode(const uint8_t* data, size_t size, size_t from) {
    // memchr jumps from zero to zero, and the tests keep the three-byte look within size. For 00
    // 00 00 01 the answer is 1, not 0, as the code starts at the second byte.
    for (size_t i = from; i + 3 <= size;) {
        const void* zero = std::memchr(data + i, 0, size - i);
        if (!zero) return size;
        i = size_t(static_cast<const uint8_t*>(zero) - data);
        if (i + 3 > size) return size;
        if (data[i + 1] == 0 && data[i + 2] == 1) return i;
        ++i;
    }
    return size;
}

GstPadProbeReturn onParserIn(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* kept = H264Units::keepUsed(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = kept;
        // Dropping a null buffer: nothing left to release.
        return kept ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // make_writable takes over the old list and may give back another, so the probe info must
        // be set to the result.
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        // A buffer set to null in here is taken out of the list by gst_buffer_list_foreach.
        gst_buffer_list_foreach(list, [](GstBuffer** buffer, guint, gpointer) -> gboolean {
            *buffer = H264Units::keepUsed(*buffer);
            return TRUE;
        }, nullptr);
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDepayloaderIn(GstPad*, GstPadProbeInfo* info, gpointer) {
    const auto used = [](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
        const bool ok = H264Units::payloadUsed(static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                               gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
        return ok;
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        return used(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        // Backwards, so that a removal does not shift the packets still to be looked at.
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (!used(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

bool H264Units::payloadUsed(const uint8_t* payload, size_t size) {
    if (!payload || size == 0 || (payload[0] & 0x80)) return false;
    switch (payload[0] & 0x1f) {
    case 24: {  // STAP-A: 16-bit sizes, each unit whole and not empty
        size_t at = 1, units = 0;
        // Size bytes 01 02 mean a unit of 258 bytes, so the next size is read 260 further on. A
        // unit running past the end rejects the whole packet; unit types are not looked at here.
        while (at < size) {
            if (at + 2 > size) return false;
            const size_t unit = size_t(payload[at]) << 8 | payload[at + 1];
            if (unit == 0 || at + 2 + unit > size) return false;
            at += 2 + unit;
            ++units;
        }
        return units > 0;
    }
    case 28: {  // FU-A: the fragment header, a used unit's type, not both start and end
        if (size < 3) return false;
        const uint8_t fragment = payload[1];
        if ((fragment & 0xc0) == 0xc0) return false;
        // Rebuilds the fragmented unit's header from both bytes: hex 7c and 85 give 60 | 05 = 65,
        // type 5, which is used.
        return used(uint8_t((payload[0] & 0xe0) | (fragment & 0x1f)));
    }
    default:
        return used(payload[0]);
    }
}

void H264Units::guardDepayloader(GstElement* depayloader) {
    GstPad* sink = gst_element_get_static_pad(depayloader, "sink");
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onDepayloaderIn,
                      nullptr, nullptr);
    gst_object_unref(sink);
}

// The low five bits are the type: hex 67 is type 7 and kept, 06 is type 6 and dropped.
bool H264Units::used(uint8_t header) {
    if (header & 0x80) return false;  // forbidden_zero_bit
    switch (header & 0x1f) {
    case 1:  // a slice of a predicted picture
    case 5:  // a slice of an IDR picture
    case 7:  // sequence parameter set
    case 8:  // picture parameter set
        return true;
    default:
        return false;
    }
}

GstCaps* H264Units::streamCaps() {
    return gst_caps_from_string("video/x-h264,stream-format=(string)byte-stream,alignment=(string)au");
}

// Takes over the caller's reference and gives back one: the same buffer when nothing had to go, a
// new one with the kept units, or null when none is left or mapping fails.
GstBuffer* H264Units::keepUsed(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    const auto* data = map.data;
    const size_t size = map.size;
    // Each unit as [begin, end): after its start code, up to the next one.
    std::vector<std::pair<size_t, size_t>> units;
    // Unchanged only when nothing comes before the first start code (00 00 01 or 00 00 00 01).
    const size_t first = nextStartCode(data, size, 0);
    // Bytes ahead of the first start code belong to no unit and are left out of a copy. A leading
    // 00 00 00 01 gives first = 1 with a zero before it, which still counts as unchanged.
    bool all = first == 0 || (first == 1 && data[0] == 0);
    for (size_t code = first; code < size;) {
        const size_t begin = code + 3;
        const size_t next = nextStartCode(data, size, begin);
        if (begin < next && used(data[begin]))
            units.emplace_back(begin, next);
        else
            all = false;
        code = next;
    }
    if (all && !units.empty()) {
        gst_buffer_unmap(buffer, &map);
        return buffer;
    }
    GstBuffer* kept = nullptr;
    if (!units.empty()) {
        size_t total = 0;
        // Each kept unit gets a four-byte start code, whatever it had before: units of 10 and 20
        // bytes need 38.
        for (const auto& [begin, end] : units) total += 4 + end - begin;
        kept = gst_buffer_new_allocate(nullptr, total, nullptr);
        GstMapInfo out;
        if (kept && gst_buffer_map(kept, &out, GST_MAP_WRITE)) {
            size_t at = 0;
            for (const auto& [begin, end] : units) {
                static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
                std::memcpy(out.data + at, kStartCode, 4);
                std::memcpy(out.data + at + 4, data + begin, end - begin);
                at += 4 + end - begin;
            }
            gst_buffer_unmap(kept, &out);
            // Without this the new buffer would go on with no timestamps or flags; it must come
            // before the old one is released.
            gst_buffer_copy_into(kept, buffer,
                                 GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
                                 0, size_t(-1));
        } else if (kept) {
            gst_buffer_unref(std::exchange(kept, nullptr));
        }
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return kept;
}

// Gives the two in flow order, filter first, not yet linked or in a bin; empty when either cannot
// be made.
std::vector<GstElement*> H264Units::makeParser() {
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* parser = gst_element_factory_make("h264parse", nullptr);
    if (!filter || !parser) {
        for (GstElement* element : {filter, parser})
            if (element) gst_object_unref(gst_object_ref_sink(element));
        return {};
    }
    // keepUsed() relies on whole units: the rest of one split over two buffers would be lost for
    // want of a start code.
    GstCaps* caps = streamCaps();
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstPad* sink = gst_element_get_static_pad(parser, "sink");
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onParserIn,
                      nullptr, nullptr);
    gst_object_unref(sink);
    return {filter, parser};
}

}  // namespace korvalen::webrtc
