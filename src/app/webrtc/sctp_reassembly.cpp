#include "webrtc/sctp_reassembly.h"

#include "webrtc/sctp_packet.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace korvalen::webrtc {

namespace {

// A DATA chunk's flags, and its value: TSN, stream, stream sequence number, payload protocol.
constexpr uint8_t kUnordered = 0x04, kBegin = 0x02, kEnd = 0x01;
constexpr size_t kDataValue = 12;

}  // namespace

void SctpMessageTracker::observe(const uint8_t* packet, size_t size) {
    sctp::forEachChunk(packet, size, [&](const sctp::Chunk& c) {
        if ((c.type != sctp::kData && c.type != sctp::kIData) || c.valueSize < kDataValue) return;
        const uint32_t tsn = sctp::read32(c.value);
        const uint16_t stream = sctp::read16(c.value + 4);
        if (c.type == sctp::kIData || (c.flags & kUnordered)) {
            if (_streams.count(stream) || _streams.size() < kMaxStreams) _streams[stream].off = true;
        } else {
            chunk(stream, sctp::read16(c.value + 6), tsn, c.flags, c.valueSize - kDataValue);
        }
    });
}

void SctpMessageTracker::chunk(uint16_t id, uint16_t ssn, uint32_t tsn, uint8_t flags, uint64_t bytes) {
    if (!_streams.count(id) && _streams.size() >= kMaxStreams) return;
    Stream& stream = _streams[id];
    if (stream.off) return;
    if (uint16_t(ssn - stream.next) >= 0x8000) return;  // a message handed on already (a retransmission)
    Message& message = stream.messages[ssn];
    if (!message.tsns.insert(tsn).second) return;
    if (++stream.chunks > kMaxNotedChunks) {
        stream.off = true;
        stream.messages.clear();
        return;
    }
    message.bytes += bytes;
    if (flags & kBegin) {
        message.begun = true;
        message.firstTsn = tsn;
    }
    if (flags & kEnd) {
        message.ended = true;
        message.lastTsn = tsn;
    }
}

SctpMessageTracker::Piece SctpMessageTracker::piece(uint16_t id, size_t size) {
    Stream& stream = _streams[id];
    const auto it = stream.off ? stream.messages.end() : stream.messages.find(stream.next);
    if (it == stream.messages.end()) {
        // Not followed (any more): hand it on as it is. If pieces of a message are kept, the stream
        // stopped being followed in its middle (an unordered or I-DATA chunk on it, or too many
        // chunks noted) and the message can no longer be joined: its kept part and this piece,
        // most likely its rest, go. Kept, they stayed held to the end of the connection (up to
        // 1 MiB a stream) and the rest went on as a fragment.
        const bool keeping = stream.keeping;
        stream.keeping = false;
        stream.held = 0;
        if (!stream.off) ++stream.next;
        return keeping ? Piece::Drop : Piece::Pass;
    }
    const bool first = !stream.keeping;
    stream.held += size;
    const bool over = stream.held > kMaxMessageBytes;  // from here on nothing of it is kept
    const bool last = it->second.complete() && stream.held >= it->second.bytes;
    if (last) {
        stream.held = 0;
        stream.chunks -= it->second.tsns.size();
        stream.messages.erase(it);
        ++stream.next;
    }
    stream.keeping = !last && !over;
    if (over) return Piece::Drop;
    if (!last) return Piece::Hold;
    return first ? Piece::Pass : Piece::Whole;
}

namespace {

struct Attachment {
    std::mutex mutex;
    SctpMessageTracker tracker;
    std::map<uint16_t, GstBuffer*> held;  // owned
    ~Attachment() {
        for (auto& [stream, buffer] : held)
            if (buffer) gst_buffer_unref(buffer);
    }
};
using SharedAttachment = std::shared_ptr<Attachment>;

void release(gpointer data) { delete static_cast<SharedAttachment*>(data); }
Attachment& attachmentOf(gpointer data) { return **static_cast<SharedAttachment*>(data); }

GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    Attachment& attachment = attachmentOf(data);
    sctp::forEachPacket(info, [&](const uint8_t* packet, size_t size) {
        std::lock_guard lock(attachment.mutex);
        attachment.tracker.observe(packet, size);
    });
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onPiece(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
    unsigned stream = 0;
    if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream) != 1 || stream > 0xffff) return GST_PAD_PROBE_OK;
    Attachment& attachment = attachmentOf(data);
    std::lock_guard lock(attachment.mutex);
    GstBuffer*& held = attachment.held[uint16_t(stream)];
    switch (attachment.tracker.piece(uint16_t(stream), gst_buffer_get_size(buffer))) {
    case SctpMessageTracker::Piece::Pass:
        return GST_PAD_PROBE_OK;
    case SctpMessageTracker::Piece::Hold:
        held = held ? gst_buffer_append(held, gst_buffer_ref(buffer)) : gst_buffer_ref(buffer);
        return GST_PAD_PROBE_DROP;
    case SctpMessageTracker::Piece::Whole:
        // The first piece's metadata (the payload protocol the channel reads) stays with the message.
        GST_PAD_PROBE_INFO_DATA(info) = held ? gst_buffer_append(std::exchange(held, nullptr), buffer) : buffer;
        return GST_PAD_PROBE_OK;
    case SctpMessageTracker::Piece::Drop:
        if (held) gst_buffer_unref(std::exchange(held, nullptr));
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onPiece, new SharedAttachment(*static_cast<SharedAttachment*>(data)), release);
}

}  // namespace

void SctpReassembly::attach(GstElement* sctpdec) {
    auto* attachment = new SharedAttachment(std::make_shared<Attachment>());
    if (GstPad* sink = gst_element_get_static_pad(sctpdec, "sink")) {
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onPacket,
                          new SharedAttachment(*attachment), release);
        gst_object_unref(sink);
    }
    // The stream pads come as channels open; any already there get the probe too.
    g_signal_connect_data(sctpdec, "pad-added", G_CALLBACK(onPadAdded), attachment,
                          [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    GstIterator* pads = gst_element_iterate_src_pads(sctpdec);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        onPadAdded(sctpdec, GST_PAD(g_value_get_object(&item)), attachment);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
}

}  // namespace korvalen::webrtc
