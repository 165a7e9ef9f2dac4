/*
 * Measures round trips by adding our time to outgoing RTCP reports and comparing the answers with
 * the time they arrive. attach connects one handler for each direction to the session, and both
 * share a ProbeState. The sending handler stores the SSRC our reports carry, and the receiving one
 * looks for answers to that SSRC and passes each result to the report callback. RoundTrips adds
 * such results up separately.
 */
#include "webrtc/round_trip_probe.h"

#include "platform/clock.h"
#include "webrtc/rtcp_xr.h"

#include <atomic>
#include <memory>

namespace korvalen::webrtc {

namespace {

// Each signal handler holds its own shared_ptr, freed by releaseState, so the state lives until
// both are gone.
struct ProbeState {
    RoundTripProbe::Report report;
    std::atomic<uint32_t> ssrc{0};  // ours, as our reports name it; 0 until the first reference left
};
using SharedState = std::shared_ptr<ProbeState>;

GQuark attachedQuark() {
    static const GQuark quark = g_quark_from_static_string("korvalen-round-trip-probe");
    return quark;
}

ProbeState& stateOf(gpointer data) { return **static_cast<SharedState*>(data); }
void releaseState(gpointer data, GClosure*) { delete static_cast<SharedState*>(data); }

// A regular report (not early feedback) gets the reference block behind its last packet, written
// into the room the session allocated for the whole compound packet (one MTU), so that handlers
// after this one can still add theirs.
gboolean onSendingRtcp(GObject*, GstBuffer* buffer, gboolean early, gpointer data) {
    // The block is added in place, which needs a writable buffer and a single memory whose spare
    // room can be measured.
    if (early || !gst_buffer_is_writable(buffer) || gst_buffer_n_memory(buffer) != 1) return FALSE;
    ProbeState& state = stateOf(data);
    gsize offset = 0, maxSize = 0;
    const gsize size = gst_buffer_get_sizes(buffer, &offset, &maxSize);
    // The data starts at offset, so the room counted from its start is maxSize - offset: with
    // offset 100 and maxSize 1500, report and block together may take 1400 bytes.
    if (size + RtcpXr::kReferencePacketSize > maxSize - offset) return FALSE;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return FALSE;
    const auto reporter = RtcpXr::reporter({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    if (!reporter) return FALSE;
    state.ssrc = *reporter;
    // The receiving handler reads this same clock, so the peer's clock does not have to agree with
    // ours.
    const auto packet = RtcpXr::referencePacket(*reporter, RtcpXr::ntp(platform::steadyMicros()));
    // The size must grow first: gst_buffer_fill writes only within the buffer's current size.
    gst_buffer_set_size(buffer, gssize(size + packet.size()));
    gst_buffer_fill(buffer, size, packet.data(), packet.size());
    return FALSE;  // suppression stays the session's decision
}

void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
    // Taken before anything else, so that mapping and parsing do not count as travel time.
    const uint32_t arrival = RtcpXr::compactNtp(platform::steadyMicros());
    ProbeState& state = stateOf(data);
    const uint32_t ours = state.ssrc.load();
    // No reference has been sent yet, so no answer can be ours.
    if (ours == 0) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto delays = RtcpXr::delaysFor({map.data, map.size}, ours);
    gst_buffer_unmap(buffer, &map);
    for (const auto& delay : delays)
        if (const auto seconds = RtcpXr::roundTrip(arrival, delay)) state.report(delay.sender, *seconds);
}

}  // namespace

void RoundTripProbe::attach(GstElement* webrtc, Report report) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    // The mark on the session itself keeps a second call from connecting the handlers again, which
    // would add two blocks to a report and deliver each measurement twice.
    if (!g_object_get_qdata(session, attachedQuark())) {
        g_object_set_qdata(session, attachedQuark(), GINT_TO_POINTER(1));
        auto state = std::make_shared<ProbeState>();
        state->report = std::move(report);
        g_signal_connect_data(session, "on-sending-rtcp", G_CALLBACK(onSendingRtcp), new SharedState(state),
                              releaseState, GConnectFlags(0));
        g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), new SharedState(state),
                              releaseState, GConnectFlags(0));
    }
    g_object_unref(session);
}

void RoundTrips::add(uint32_t sender, double seconds) {
    auto it = _bySender.find(sender);
    if (it == _bySender.end()) {
        // Once the table is full, a new sender is ignored altogether, for the overall latest value
        // too; known senders go on being updated.
        if (_bySender.size() >= kMaxSenders) return;
        it = _bySender.emplace(sender, Figures{}).first;
    }
    it->second.latest = seconds;
    it->second.total += seconds;
    ++it->second.count;
    _latest = seconds;
}

}  // namespace korvalen::webrtc
