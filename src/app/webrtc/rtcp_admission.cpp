/*
 * Filters incoming RTCP at two points, before and after SRTP decryption. guardDecoder puts a probe
 * on the decoder's inputs that asks mayDecrypt about the sender's SSRC. attach puts one on
 * rtpbin's RTCP inputs, where admit limits the rate and the number of sources and picks the
 * packets of a compound that go on. Each of the two calls creates its own Attachment, so the two
 * points share no state, while the pads within one call do, under its mutex.
 */
#include "webrtc/rtcp_admission.h"


#include <algorithm>
#include <memory>
#include <mutex>

namespace korvalen::webrtc {

namespace {

// RTCP fields are big-endian and need not be aligned in memory, so the value is put together from
// bytes.
uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

constexpr uint8_t kSenderReport = 200, kReceiverReport = 201, kSourceDescription = 202, kBye = 203, kApp = 204,
                  kExtendedReport = 207;

}  // namespace

// Asking also registers: a new SSRC takes a place while there is one. When the set is full, only
// the sources already in it pass.
bool RtcpAdmission::knows(uint32_t ssrc) {
    if (_sources.count(ssrc)) return true;
    if (_sources.size() >= kMaxSources) return false;
    _sources.insert(ssrc);
    return true;
}

// Returns the offset and length of each packet to keep, in their order; an empty result means the
// whole compound is to be dropped.
std::vector<std::pair<size_t, size_t>> RtcpAdmission::admit(const uint8_t* data, size_t size, int64_t nowUs) {
    // A token bucket, charged one token for a compound however many packets it holds. Half a
    // second without traffic earns half of kPacketsPerSecond, up to kBurst; the first call has no
    // earlier time to earn from.
    if (_lastUs >= 0) _tokens = std::min(kBurst, _tokens + double(nowUs - _lastUs) * kPacketsPerSecond / 1e6);
    _lastUs = nowUs;
    if (_tokens < 1) return {};
    _tokens -= 1;

    std::vector<std::pair<size_t, size_t>> kept;
    for (size_t at = 0; at < size;) {
        if (size - at < 4 || (data[at] >> 6) != 2) return {};  // not RTCP: the session would drop it whole
        // The field holds the length in 32-bit words less one: 6 means 28 bytes. The result is at
        // least 4, so the loop always advances.
        const size_t length = (size_t(data[at + 2]) << 8 | data[at + 3]) * 4 + 4;
        // A packet that runs past the end voids the compound, including packets already kept.
        if (length > size - at) return {};
        const uint8_t* packet = data + at;
        // The low five bits give the number of SSRCs in a BYE and of chunks in a source
        // description.
        const uint8_t count = packet[0] & 0x1f;
        bool admitted = false;
        switch (packet[1]) {
        case kSenderReport:
        case kReceiverReport:
        case kApp:
        case kExtendedReport:
            // The SSRC is in bytes 4 to 7, so a shorter packet must be refused before the read.
            admitted = length >= 8 && knows(read32(packet + 4));
            break;
        case kBye: {
            // A BYE naming three sources needs 16 bytes. Each of them must be known or still find
            // a place, or the packet is left out.
            admitted = length >= 4 + 4 * size_t(count);
            for (size_t i = 0; admitted && i < count; ++i) admitted = knows(read32(packet + 4 + 4 * i));
            break;
        }
        case kSourceDescription: {
            // Chunks: an SSRC, then items (type, length, text) up to a zero type, padded to 32 bits.
            size_t chunk = 4;
            admitted = true;
            for (size_t i = 0; admitted && i < count; ++i) {
                if (chunk + 4 > length || !knows(read32(packet + chunk))) {
                    admitted = false;
                    break;
                }
                // Each item takes two bytes plus its text. When its length byte would lie outside
                // the packet, the step goes past the end and stops the walk.
                size_t item = chunk + 4;
                while (item < length && packet[item] != 0) item += item + 1 < length ? 2 + packet[item + 1] : length;
                // Goes past the zero byte to the next multiple of four: an end at 20 or at 23 both
                // give 24.
                chunk = (item + 4) & ~size_t(3);
            }
            break;
        }
        default: break;  // feedback (RTPFB, PSFB) and anything unknown: nothing here acts on it
        }
        // A refused packet is left out alone; the others in the compound still pass.
        if (admitted) kept.emplace_back(at, length);
        at += length;
    }
    return kept;
}

namespace {

// RtcpAdmission has no lock of its own, and the probes of several pads may run on different
// threads.
struct Attachment {
    std::mutex mutex;
    RtcpAdmission admission;
};
using SharedAttachment = std::shared_ptr<Attachment>;

// Frees one holder's shared_ptr; the Attachment goes with the last holder.
void release(gpointer data) { delete static_cast<SharedAttachment*>(data); }

GstPadProbeReturn onRtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
    Attachment& attachment = **static_cast<SharedAttachment*>(data);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_DROP;
    std::vector<std::pair<size_t, size_t>> kept;
    {
        std::lock_guard lock(attachment.mutex);
        kept = attachment.admission.admit(map.data, map.size, g_get_monotonic_time());
    }
    size_t keptBytes = 0;
    for (const auto& [at, length] : kept) keptBytes += length;
    GstBuffer* rebuilt = nullptr;
    // A new buffer is made only when something was left out; a compound kept whole passes on as it
    // came.
    if (!kept.empty() && keptBytes < map.size) {
        rebuilt = gst_buffer_new_allocate(nullptr, keptBytes, nullptr);
        // Takes over flags, timestamps and metadata but no payload, which the loop below fills in.
        gst_buffer_copy_into(rebuilt, buffer, GstBufferCopyFlags(GST_BUFFER_COPY_METADATA), 0, 0);
        size_t to = 0;
        for (const auto& [at, length] : kept) {
            gst_buffer_fill(rebuilt, to, map.data + at, length);
            to += length;
        }
    }
    // Must follow the copying, which reads from the map, and come before the old buffer is
    // released.
    gst_buffer_unmap(buffer, &map);
    if (kept.empty()) return GST_PAD_PROBE_DROP;
    if (rebuilt) {
        // The probe info owns a reference to its buffer, so the old one is released and the new
        // one's reference handed over in its place.
        gst_buffer_unref(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = rebuilt;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onSrtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
    uint8_t header[8];
    // SRTCP leaves the first eight bytes unencrypted, so the sender's SSRC can be read before any
    // decryption.
    if (gst_buffer_extract(buffer, 0, header, 8) != 8) return GST_PAD_PROBE_DROP;
    if (header[1] < 192 || header[1] > 223) return GST_PAD_PROBE_OK;  // RTP (RFC 5761's split): not this guard's
    const uint8_t* sender = header + 4;
    Attachment& attachment = **static_cast<SharedAttachment*>(data);
    std::lock_guard lock(attachment.mutex);
    return attachment.admission.mayDecrypt(read32(sender)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    // The signal reports rtpbin's other pads too; only its RTCP inputs get the probe.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK || !g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_")) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onRtcp, new SharedAttachment(*static_cast<SharedAttachment*>(data)),
                      release);
}

}  // namespace

void RtcpAdmission::attach(GstElement* rtpbin) {
    // One admission for all of the connection's RTCP: with BUNDLE it comes on one pad anyway.
    auto* attachment = new SharedAttachment(std::make_shared<Attachment>());
    // Covers pads requested later; those that exist already are visited by the loop below. The
    // handler owns this holder, and each probe gets its own copy.
    g_signal_connect_data(rtpbin, "pad-added", G_CALLBACK(onPadAdded), attachment,
                          [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    GstIterator* pads = gst_element_iterate_sink_pads(rtpbin);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        onPadAdded(rtpbin, GST_PAD(g_value_get_object(&item)), attachment);
        // Drops the value's reference to the pad before the next one is stored.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
}

void RtcpAdmission::guardDecoder(GstElement* srtpDecoder) {
    // With RTCP on the RTP port the decoder may meet it on either input.
    auto attachment = std::make_shared<Attachment>();
    // Both inputs share one Attachment, so a sender is judged by the same state whichever way its
    // RTCP comes in.
    for (const char* name : {"rtp_sink", "rtcp_sink"}) {
        GstPad* sink = gst_element_get_static_pad(srtpDecoder, name);
        if (!sink) continue;
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, onSrtcp, new SharedAttachment(attachment), release);
        gst_object_unref(sink);
    }
}

}  // namespace korvalen::webrtc
