/*
 * Records when RTP packets with a transport-wide sequence number arrive and turns those times into
 * feedback that rides on the session's outgoing RTCP reports. A pad probe on the receiving side
 * feeds received(); the handler run before RTCP is sent calls take(), wraps the result with
 * packet() and appends it. Both callbacks share one hook, and the feedback state behind it is
 * guarded by a mutex because they run on different threads. attach() has to run when the RTP
 * session and its receiving pad exist, with an id such as extensionId() reads from the
 * description.
 */
#include "webrtc/transport_feedback.h"

#include "platform/clock.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvalen::webrtc {

namespace {

constexpr int64_t kReferenceUnitUs = 64'000;  // the reference time's unit
constexpr int64_t kDeltaUnitUs = 250;         // a receive delta's unit
enum Status : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };

void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// Status chunks: a run of 7 or more equal statuses as run-length chunks, the rest as vectors of
// 14 one-bit or 7 two-bit symbols.
void writeChunks(std::vector<uint8_t>& out, const std::vector<uint8_t>& statuses) {
    // Each pass writes one 16-bit chunk and moves i past the statuses it covers, so the chunks
    // together describe them in order.
    size_t i = 0;
    while (i < statuses.size()) {
        size_t run = 1;
        while (i + run < statuses.size() && statuses[i + run] == statuses[i] && run < 8191) ++run;
        if (run >= 7) {
            // The status sits above a 13-bit length, which is why a run stops at 8191. Twenty
            // small deltas give 1 << 13 | 20 = 0x2014.
            put16(out, unsigned(statuses[i]) << 13 | unsigned(run));
            i += run;
            continue;
        }
        const size_t oneBit = std::min<size_t>(14, statuses.size() - i);
        // One bit can tell only received from not received, so a single large delta among these
        // statuses forces the two-bit form.
        if (std::all_of(statuses.begin() + long(i), statuses.begin() + long(i + oneBit), [](uint8_t s) { return s <= kSmallDelta; })) {
            unsigned chunk = 0x8000;
            // The first status takes the highest symbol bit: 1, 0, 1 gives 0x8000 | 0x2000 |
            // 0x0800 = 0xA800. A short last chunk leaves its low bits zero, and the packet count
            // tells the reader where to stop.
            for (size_t k = 0; k < oneBit; ++k) chunk |= unsigned(statuses[i + k]) << (13 - k);
            put16(out, chunk);
            i += oneBit;
        } else {
            const size_t twoBit = std::min<size_t>(7, statuses.size() - i);
            unsigned chunk = 0xC000;
            // Two bits a status from bit 12 down: 2, 1 gives 0xC000 | 0x2000 | 0x0400 = 0xE400.
            for (size_t k = 0; k < twoBit; ++k) chunk |= unsigned(statuses[i + k]) << (12 - 2 * k);
            put16(out, chunk);
            i += twoBit;
        }
    }
}

}  // namespace

void TransportFeedback::received(uint16_t seq, int64_t arrivalUs) {
    std::lock_guard lock(_mutex);
    // The signed 16-bit distance from the latest number extends seq past its wrap: after 65535, a
    // 0 is +1 and becomes 65536, while 65534 is -1 and counts as late.
    const int64_t unwrapped = _started ? _last + int16_t(uint16_t(seq - uint16_t(_last))) : seq;
    if (!_started) {
        _started = true;
        // Reporting starts at the first packet seen, so nothing before it is called lost.
        _next = unwrapped;
        _last = unwrapped;
    }
    _last = std::max(_last, unwrapped);
    // Older than what was reported already: it was reported as not received (as the session did).
    if (unwrapped < _next || _pending.count(unwrapped)) return;
    // At the limit the oldest entries go. _next stays where it is, so their numbers still fall
    // inside the next feedback, as not received.
    _pending.emplace(unwrapped, arrivalUs);
    while (_pending.size() > kMaxPending) _pending.erase(_pending.begin());
}

std::optional<std::vector<uint8_t>> TransportFeedback::take() {
    std::lock_guard lock(_mutex);
    if (_pending.empty()) return std::nullopt;
    // Starting at _next rather than at the first pending packet brings losses right after the
    // previous feedback into this one.
    const int64_t base = std::min(_next, _pending.begin()->first);
    // Rounded down to 64 ms, so the first delta fits one byte: an arrival at 130,000 us gives
    // reference 2 (128,000 us) and delta 8.
    const int64_t referenceUnits = _pending.begin()->second / kReferenceUnitUs;
    int64_t at = referenceUnits * kReferenceUnitUs;
    std::vector<uint8_t> statuses;
    std::vector<uint8_t> deltas;
    int64_t end = base;  // one past the last packet reported: always one received
    int count = 0;
    for (auto it = _pending.begin(); it != _pending.end() && count < kMaxPacketsPerFeedback; ++it, ++count) {
        if (it->first - base >= 0xFFFF) break;  // the packet count has 16 bits
        // Deltas run in sequence order, not arrival order, so a reordered packet can have a
        // negative one. Sixteen bits of 250 us reach about 8.19 s either way.
        const int64_t delta = (it->second - at) / kDeltaUnitUs;
        if (delta < INT16_MIN || delta > INT16_MAX) break;  // the next feedback starts here
        // Fills the gap before this packet: with end at 10 and packet 12 next, 10 and 11 are
        // marked not received.
        statuses.insert(statuses.end(), size_t(it->first - end), kNotReceived);
        if (delta >= 0 && delta <= 255) {
            statuses.push_back(kSmallDelta);
            deltas.push_back(uint8_t(delta));
        } else {
            statuses.push_back(kLargeDelta);
            put16(deltas, unsigned(uint16_t(int16_t(delta))));
        }
        // Advances by the rounded delta, not to the real arrival, so the receiver's running sum
        // matches and rounding errors do not add up.
        at += delta * kDeltaUnitUs;
        end = it->first + 1;
    }
    if (end == base) {  // 65535 or more lost in a row: go on from the next packet that came
        _next = _pending.begin()->first;
        return std::nullopt;
    }
    std::vector<uint8_t> fci;
    put16(fci, unsigned(uint16_t(base)));
    put16(fci, unsigned(statuses.size()));
    fci.push_back(uint8_t(referenceUnits >> 16));
    fci.push_back(uint8_t(referenceUnits >> 8));
    fci.push_back(uint8_t(referenceUnits));
    // Counts only feedbacks really built, and wraps from 255 to 0.
    fci.push_back(_feedbackCount++);
    writeChunks(fci, statuses);
    fci.insert(fci.end(), deltas.begin(), deltas.end());
    // Packets beyond the count or delta limit stay pending, and _next makes the following feedback
    // begin exactly there.
    _pending.erase(_pending.begin(), _pending.lower_bound(end));
    _next = end;
    return fci;
}

std::vector<uint8_t> TransportFeedback::packet(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint8_t>& fci) {
    std::vector<uint8_t> out{0x8F, 205, 0, 0};  // version 2, FMT 15, RTPFB
    for (uint32_t ssrc : {senderSsrc, mediaSsrc})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(ssrc >> shift));
    out.insert(out.end(), fci.begin(), fci.end());
    // Rounds up to whole words, as the RTCP length field counts them less one: an 11-byte FCI
    // makes 23 bytes, padded to 24, length 5.
    out.resize((out.size() + 3) / 4 * 4, 0);
    const size_t words = out.size() / 4 - 1;
    out[2] = uint8_t(words >> 8);
    out[3] = uint8_t(words);
    return out;
}

std::optional<int> TransportFeedback::extensionId(const std::string& sdp) {
    static constexpr const char* kUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    for (size_t at = sdp.find("a=extmap:"); at != std::string::npos; at = sdp.find("a=extmap:", at + 1)) {
        const size_t lineEnd = std::min(sdp.find_first_of("\r\n", at), sdp.size());
        const std::string line = sdp.substr(at + 9, lineEnd - at - 9);
        const size_t space = line.find(' ');
        // The rest of the line must equal the URI exactly; other extensions are passed over.
        if (space == std::string::npos || line.compare(space + 1, std::string::npos, kUri) != 0) continue;
        int id = 0;
        // Stops at a direction suffix, so "5/recvonly" gives 5.
        for (size_t i = 0; i < space && line[i] != '/'; ++i) {
            if (line[i] < '0' || line[i] > '9') return std::nullopt;
            id = id * 10 + (line[i] - '0');
            if (id > 14) return std::nullopt;  // one-byte header ids are 1-14
        }
        if (id >= 1) return id;
    }
    return std::nullopt;
}

uint32_t TransportFeedback::mediaSsrc() const {
    std::lock_guard lock(_mutex);
    return _mediaSsrc;
}

void TransportFeedback::setMediaSsrc(uint32_t ssrc) {
    std::lock_guard lock(_mutex);
    // Zero means not set yet. The first SSRC stays, though this is called for each packet with the
    // extension.
    if (_mediaSsrc == 0) _mediaSsrc = ssrc;
}

namespace {

struct Hook {
    // Shared by the pad probe and the signal handler, each of which owns a SharedHook on the heap;
    // the last one released frees it.
    TransportFeedback feedback;
    int extensionId = 0;
};
using SharedHook = std::shared_ptr<Hook>;

GQuark attachedQuark() {
    static const GQuark quark = g_quark_from_static_string("korvalen-transport-feedback");
    return quark;
}

Hook& hookOf(gpointer data) { return **static_cast<SharedHook*>(data); }

// The receiving side, before the session: each packet's transport-wide sequence number.
GstPadProbeReturn onRtpIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    Hook& hook = hookOf(data);
    // Read once per probe call, so all packets of a buffer list get the same arrival time.
    const int64_t now = platform::steadyMicros();
    auto one = [&](GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        gpointer bytes = nullptr;
        guint size = 0;
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(hook.extensionId), 0, &bytes, &size) && size == 2) {
            const auto* b = static_cast<const uint8_t*>(bytes);
            // Set before received(), so that a feedback taken on the RTCP thread already finds a
            // media SSRC.
            hook.feedback.setMediaSsrc(gst_rtp_buffer_get_ssrc(&rtp));
            hook.feedback.received(uint16_t(b[0] << 8 | b[1]), now);
        }
        gst_rtp_buffer_unmap(&rtp);
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) one(GST_PAD_PROBE_INFO_BUFFER(info));
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) one(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

// Each report the session sends carries the feedback due; the session's own feedback (a buffer
// that starts with it) is emptied, which the session then does not send.
gboolean onSendingRtcp(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
    Hook& hook = hookOf(data);
    uint8_t head[8];
    // Reads the common header and the sender's SSRC; anything shorter is left alone.
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return FALSE;
    const int type = head[1];
    if (type == 205 && (head[0] & 0x1F) == 15) {
        gst_buffer_set_size(buffer, 0);
        return FALSE;
    }
    // 200 is a sender report and 201 a receiver report; both carry the sender's SSRC in bytes 4 to
    // 7.
    if (type != 200 && type != 201) return FALSE;  // not a report
    const auto fci = hook.feedback.take();
    if (!fci) return FALSE;
    const uint32_t sender = uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
    const auto packet = TransportFeedback::packet(sender, hook.feedback.mediaSsrc(), *fci);
    GstMemory* memory = gst_allocator_alloc(nullptr, packet.size(), nullptr);
    GstMapInfo map;
    if (!memory || !gst_memory_map(memory, &map, GST_MAP_WRITE)) {
        if (memory) gst_memory_unref(memory);
        return FALSE;
    }
    std::memcpy(map.data, packet.data(), packet.size());
    gst_memory_unmap(memory, &map);
    // The buffer takes ownership of the memory here, so only the failure path above releases it.
    gst_buffer_append_memory(buffer, memory);
    return TRUE;  // a report that carries feedback goes out
}

}  // namespace

void TransportFeedback::attachToRtpBin(GstElement* rtpbin, int extensionId) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    GstPad* sink = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
    // The mark on the session keeps a second call from hooking it twice. When the session or pad
    // does not exist yet nothing is marked, so a later call can still attach.
    if (session && sink && !g_object_get_qdata(session, attachedQuark())) {
        g_object_set_qdata(session, attachedQuark(), GINT_TO_POINTER(1));
        auto hook = std::make_shared<Hook>();
        hook->extensionId = extensionId;
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onRtpIn,
                          new SharedHook(hook), [](gpointer data) { delete static_cast<SharedHook*>(data); });
        // Last of the session's handlers: a TRUE ends the emission.
        g_signal_connect_data(session, "on-sending-rtcp", G_CALLBACK(onSendingRtcp), new SharedHook(hook),
                              [](gpointer data, GClosure*) { delete static_cast<SharedHook*>(data); }, GConnectFlags(0));
    }
    if (sink) gst_object_unref(sink);
    if (session) g_object_unref(session);
}

void TransportFeedback::attach(GstElement* webrtc, int extensionId) {
    // The lookup returns a reference, released below; without such a child nothing is attached.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
        attachToRtpBin(rtpbin, extensionId);
        gst_object_unref(rtpbin);
    }
}

}  // namespace korvalen::webrtc
