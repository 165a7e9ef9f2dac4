#include "webrtc/stream_admission.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

namespace korvalen::webrtc {

void StreamAdmission::expect(const std::vector<uint32_t>& named) {
    std::lock_guard lock(_mutex);
    _named.assign(named.begin(), named.begin() + std::ptrdiff_t(std::min(named.size(), kMaxNamed)));
}

bool StreamAdmission::decide(uint32_t ssrc, uint8_t payloadType, bool record) {
    if (!_named.empty()) return std::find(_named.begin(), _named.end(), ssrc) != _named.end();
    const auto owner = std::find_if(_first.begin(), _first.end(), [&](const auto& p) { return p.first == payloadType; });
    if (owner != _first.end()) return owner->second == ssrc;
    // A stream taken in with another payload type may change it.
    if (std::any_of(_first.begin(), _first.end(), [&](const auto& p) { return p.second == ssrc; })) {
        if (record) _first.emplace_back(payloadType, ssrc);
        return true;
    }
    std::vector<uint32_t> streams;
    for (const auto& p : _first)
        if (std::find(streams.begin(), streams.end(), p.second) == streams.end()) streams.push_back(p.second);
    if (streams.size() >= kMaxStreams) return false;
    if (record) _first.emplace_back(payloadType, ssrc);
    return true;
}

bool StreamAdmission::admit(uint32_t ssrc, uint8_t payloadType) {
    std::lock_guard lock(_mutex);
    const bool taken = decide(ssrc, payloadType, true);
    if (!taken) _refused.fetch_add(1);
    return taken;
}

bool StreamAdmission::mayDecrypt(uint32_t ssrc, uint8_t payloadType) {
    std::lock_guard lock(_mutex);
    return decide(ssrc, payloadType, false);
}

bool StreamAdmission::admitted(uint32_t ssrc) const {
    std::lock_guard lock(_mutex);
    if (!_named.empty()) return std::find(_named.begin(), _named.end(), ssrc) != _named.end();
    return std::any_of(_first.begin(), _first.end(), [&](const auto& p) { return p.second == ssrc; });
}

std::vector<uint32_t> StreamAdmission::namedIn(const std::string& sdp) {
    std::vector<uint32_t> named;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line) && named.size() < kMaxNamed;) {
        if (line.rfind("a=ssrc:", 0) != 0) continue;
        const char* digits = line.c_str() + 7;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(digits, &end, 10);
        if (end == digits || value > UINT32_MAX || (*end != ' ' && *end != '\r' && *end != '\0')) continue;
        if (std::find(named.begin(), named.end(), uint32_t(value)) == named.end()) named.push_back(uint32_t(value));
    }
    return named;
}

namespace {

// What the SRTP decoder's probes share. The input probes run on the thread that feeds the decoder
// (the transport's), which the output probes run on too, inside the decoder's chain function: no
// packet of one input overtakes another, so the last one's fate is known when the next comes.
struct Guard {
    std::shared_ptr<StreamAdmission> admission;
    GWeakRef decoder;
    struct Pending {
        uint32_t ssrc = 0;
        bool pending = false;
        bool kept = false;  // taken in: its key stays
    } rtp, rtcp;

    // The key made for the last packet's stream goes unless that stream was taken in.
    void settle(Pending& last) {
        if (!last.pending) return;
        last.pending = false;
        if (last.kept || admission->admitted(last.ssrc)) return;
        if (auto* element = static_cast<GstElement*>(g_weak_ref_get(&decoder))) {
            g_signal_emit_by_name(element, "remove-key", guint(last.ssrc));
            gst_object_unref(element);
        }
    }
};

void deleteGuard(gpointer data) {
    auto* guard = static_cast<Guard*>(data);
    g_weak_ref_clear(&guard->decoder);
    delete guard;
}

// The sender's SSRC of an RTP (offset 8) or RTCP (offset 4) packet; none when it is too short.
std::optional<uint32_t> ssrcAt(GstBuffer* buffer, size_t offset) {
    uint8_t bytes[4];
    if (gst_buffer_extract(buffer, offset, bytes, 4) != 4) return std::nullopt;
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

std::optional<uint8_t> payloadTypeOf(GstBuffer* buffer) {
    uint8_t byte;
    if (gst_buffer_extract(buffer, 1, &byte, 1) != 1) return std::nullopt;
    return uint8_t(byte & 0x7f);
}

template <typename Each>
GstPadProbeReturn eachBuffer(GstPadProbeInfo* info, Each each) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        return each(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (!each(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// RTP or, multiplexed on the same input (RFC 5761: packet types 192-223), RTCP, which the decoder
// tells apart the same way.
bool isRtcp(GstBuffer* buffer) {
    uint8_t type;
    return gst_buffer_extract(buffer, 1, &type, 1) == 1 && type >= 192 && type <= 223;
}

GstPadProbeReturn onIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    return eachBuffer(info, [&](GstBuffer* buffer) {
        if (isRtcp(buffer)) {
            guard.settle(guard.rtcp);
            const auto ssrc = ssrcAt(buffer, 4);
            if (!ssrc) return false;
            guard.rtcp = {*ssrc, true, false};
            return true;
        }
        guard.settle(guard.rtp);
        const auto ssrc = ssrcAt(buffer, 8);
        const auto payloadType = payloadTypeOf(buffer);
        if (!ssrc || !payloadType || !guard.admission->mayDecrypt(*ssrc, *payloadType)) return false;
        guard.rtp = {*ssrc, true, false};
        return true;
    });
}

GstPadProbeReturn onRtpOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    return eachBuffer(info, [&](GstBuffer* buffer) {
        const auto ssrc = ssrcAt(buffer, 8);
        const auto payloadType = payloadTypeOf(buffer);
        const bool taken = ssrc && payloadType && guard.admission->admit(*ssrc, *payloadType);
        if (taken && guard.rtp.ssrc == *ssrc) guard.rtp.kept = true;
        return taken;
    });
}

void probe(GstElement* element, const char* padName, GstPadProbeCallback callback, Guard* guard) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), callback, guard,
                      nullptr);
    gst_object_unref(pad);
}

}  // namespace

void StreamAdmission::guard(GstElement* srtpDecoder, std::shared_ptr<StreamAdmission> admission) {
    auto* guard = new Guard{std::move(admission), {}, {}, {}};
    g_weak_ref_init(&guard->decoder, srtpDecoder);
    // The guard lives as long as the decoder; the probes only borrow it.
    g_object_set_data_full(G_OBJECT(srtpDecoder), "korvalen-stream-admission", guard, deleteGuard);
    probe(srtpDecoder, "rtp_sink", onIn, guard);
    probe(srtpDecoder, "rtp_src", onRtpOut, guard);
    probe(srtpDecoder, "rtcp_sink", onIn, guard);
}

}  // namespace korvalen::webrtc
