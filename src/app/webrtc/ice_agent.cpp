#include "webrtc/ice_agent.h"

#include "webrtc/gst_object.h"

#pragma push_macro("signals")  // GIO's headers use the name Qt defines
#undef signals
#include <nice/agent.h>
#pragma pop_macro("signals")

#include <QNetworkInterface>

#include <chrono>
#include <memory>
#include <thread>

namespace korvalen::webrtc {

namespace {

bool onlyLoopback() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
        if (!interface.addressEntries().isEmpty()) return false;
    }
    return true;
}

// webrtcbin's ice-agent (GstWebRTCICE) and the NiceAgent inside it; null where absent. Owned refs.
GObject* iceOf(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    return ice;
}

NiceAgent* niceOf(GObject* ice) {
    NiceAgent* agent = nullptr;
    if (hasProperty(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
    return agent;
}

}  // namespace

void IceAgent::tune(GstElement* webrtc, Gathering gathering) {
    GObject* ice = iceOf(webrtc);
    if (!ice) return;
    // No ICE-TCP: the agent offers UDP only.
    if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (NiceAgent* agent = niceOf(ice)) {
        // UPnP would announce us by SSDP multicast on the local network: never wanted.
        g_object_set(agent, "upnp", FALSE, nullptr);
        // Keep checking the pair so that a peer that vanished is noticed by ICE too.
        if (hasProperty(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        if (hasProperty(agent, "ice-tcp")) g_object_set(agent, "ice-tcp", FALSE, nullptr);
        // Pace connectivity checks at 5 ms (the lowest pacing ICE allows) instead of libnice's
        // 20 ms: the answer-to-connected step is then about 40 ms shorter.
        if (hasProperty(agent, "stun-pacing-timer")) g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
        g_object_unref(agent);
    }
    // An address given to the agent replaces its interface list. With no interface but lo (an
    // isolated namespace) the agent would otherwise gather nothing.
    if (gathering == Gathering::LoopbackOnly || onlyLoopback()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    }
    g_object_unref(ice);
}

// A TURN server otherwise keeps our relay allocations (and counts them against the account) until
// their lifetime runs out.
void IceAgent::releaseRelays(GstElement* webrtc) {
    constexpr auto kReleaseLimit = std::chrono::milliseconds(300);
    GObject* ice = iceOf(webrtc);
    if (!ice) return;
    NiceAgent* agent = niceOf(ice);
    g_object_unref(ice);
    if (!agent) return;
    // The agent reports completion on the calling thread's default context: a private one here.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto done = std::make_shared<bool>(false);
    nice_agent_close_async(
        agent, [](GObject*, GAsyncResult*, gpointer flag) { **static_cast<std::shared_ptr<bool>*>(flag) = true;
                                                            delete static_cast<std::shared_ptr<bool>*>(flag); },
        new std::shared_ptr<bool>(done));
    const auto limit = std::chrono::steady_clock::now() + kReleaseLimit;
    while (!*done && std::chrono::steady_clock::now() < limit) {
        if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);  // a late completion is then dropped with the context
    g_object_unref(agent);
}

}  // namespace korvalen::webrtc
