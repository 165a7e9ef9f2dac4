/*
 * Sets up two webrtcbins in one pipeline and has them negotiate with each other until a data
 * channel opens. run() prepares both ends and starts the pipeline, then exchange() carries the
 * offer one way and the answer back, each step waiting on a promise through ask(). Meanwhile
 * onCandidate() hands one side's loopback candidates to the other. The channel is polled until it
 * opens, the caller says stop or time runs out, and teardown follows whichever it was.
 */
#include "webrtc/engine_rehearsal.h"

#include "webrtc/dtls_certificate.h"
#include "webrtc/engine_stop.h"
#include "webrtc/ice_agent.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::webrtc {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// "candidate:1 1 UDP 2015363327 127.0.0.1 45678 typ host": the fifth field is the address.
bool onLoopback(const char* candidate) {
    // A null candidate becomes empty text, so field stays empty and the match fails.
    std::istringstream fields(candidate ? candidate : "");
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    return field == kLoopback;
}

void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer other) {
    // Only loopback candidates cross over, so no check ever goes to another address.
    if (onLoopback(candidate)) g_signal_emit_by_name(GST_ELEMENT(other), "add-ice-candidate", mline, candidate);
}

// Emits a promise-taking action and waits for it to settle (webrtcbin always settles them). The
// reply, when there is one, goes to `reply`; false when it was not answered or carries an error.
bool ask(GstElement* webrtc, const char* action, gpointer argument, GstStructure** reply = nullptr) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, argument, promise);
    bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure* r = ok ? gst_promise_get_reply(promise) : nullptr;  // none: plain success
    if (r && gst_structure_has_field(r, "error")) ok = false;
    // The promise owns its reply and is released on the next line, so the caller gets a copy,
    // which it must free.
    if (ok && r && reply) *reply = gst_structure_copy(r);
    gst_promise_unref(promise);
    return ok;
}

// Gives a description the caller owns, or null: gst_structure_get copies it out, so it outlives
// the reply freed here.
GstWebRTCSessionDescription* describe(GstElement* webrtc, const char* action, const char* field) {
    GstStructure* reply = nullptr;
    GstWebRTCSessionDescription* description = nullptr;
    if (ask(webrtc, action, nullptr, &reply) && reply)
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (reply) gst_structure_free(reply);
    return description;
}

bool exchange(GstElement* from, GstElement* to, const char* action, const char* field) {
    GstWebRTCSessionDescription* description = describe(from, action, field);
    if (!description) return false;
    // The sender's own description is set first; if that fails, the other side is not given it.
    const bool ok = ask(from, "set-local-description", description) && ask(to, "set-remote-description", description);
    gst_webrtc_session_description_free(description);
    return ok;
}

}  // namespace

bool EngineRehearsal::run(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* offerer = gst_element_factory_make("webrtcbin", nullptr);
    GstElement* answerer = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !offerer || !answerer) {
        // New elements carry a floating reference; ref_sink claims it so that the unref really
        // frees the element.
        for (GstElement* e : {pipeline, offerer, answerer})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return false;
    }
    gst_bin_add_many(GST_BIN(pipeline), offerer, answerer, nullptr);
    std::vector<gulong> handlers;
    for (auto [self, other] : {std::pair{offerer, answerer}, std::pair{answerer, offerer}}) {
        DtlsCertificate::use(self);
        gst_util_set_object_arg(G_OBJECT(self), "bundle-policy", "max-bundle");
        IceAgent::tune(self, IceAgent::Gathering::LoopbackOnly);
        // Connected before the pipeline starts, so no candidate is emitted unheard.
        handlers.push_back(g_signal_connect(self, "on-ice-candidate", G_CALLBACK(onCandidate), other));
    }

    bool open = false;
    GstWebRTCDataChannel* channel = nullptr;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        // As a session offers: video to receive (H.264) and the data channel.
        GstCaps* video = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96");
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(offerer, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &transceiver);
        gst_caps_unref(video);
        if (transceiver) gst_object_unref(transceiver);
        g_signal_emit_by_name(offerer, "create-data-channel", "rehearsal", nullptr, &channel);
        if (channel && exchange(offerer, answerer, "create-offer", "offer") &&
            exchange(answerer, offerer, "create-answer", "answer")) {
            // The deadline was taken on entry, so setup and negotiation have already used part of
            // limit: of 2000 ms with 300 ms spent, 1700 ms are left for polling.
            while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
                g_object_get(channel, "ready-state", &state, nullptr);
                if ((open = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Handlers were stored in loop order, so index 0 belongs to the offerer and 1 to the answerer.
    // They go first, so that no new callback starts while the pipeline stops.
    for (size_t i = 0; i < handlers.size(); ++i) g_signal_handler_disconnect(i == 0 ? offerer : answerer, handlers[i]);
    // Done after a failed start too, since GStreamer wants an element in NULL before its last
    // reference goes.
    EngineStop::stop(pipeline);
    if (channel) gst_object_unref(channel);
    gst_object_unref(pipeline);
    return open;
}

}  // namespace korvalen::webrtc
