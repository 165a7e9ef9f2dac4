// The W3C states the layer derives from what it hears from the peer (webrtcbin 1.22 keeps saying
// "connected" after the peer has gone).
#include "webrtc/connection_health.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace korvalen::webrtc;
using PC = RTCPeerConnectionState;
using Ice = RTCIceConnectionState;

namespace {

// Times here are in microseconds, so 4 * s + 1 is one microsecond past four seconds.
constexpr int64_t s = 1'000'000;

// The packet matters as much as the two engine states: its time starts the silence count, which
// does not run before a first packet.
ConnectionHealth connectedAt(int64_t t) {
    ConnectionHealth health;
    health.engineState(GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    health.engineIceState(GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED);
    health.packetArrived(t);
    return health;
}

// Times are absolute, on the same clock as the one given to connectedAt, not counted from the step
// before.
struct Step {
    int64_t at;
    std::function<void(ConnectionHealth&, int64_t)> event;  // may be empty: only evaluate
    PC connection;
    Ice ice;
};

// The steps act on one object in order, so what an earlier one caused carries over, such as a
// failure that later packets do not undo.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(ConnectionHealth, DerivesStatesFromWhatThePeerSends) {
    const auto packet = [](ConnectionHealth& h, int64_t t) { h.packetArrived(t); };
    const auto bye = [](ConnectionHealth& h, int64_t t) { h.peerLeft(t); };
    // The last packet before the steps is at 1 s, so the silence exceeds 3 s just after 4 s and 30
    // s just after 31 s; at 30 s only 29 have gone by. After a goodbye at 1 s, a packet one second
    // later changes nothing, while one two seconds later brings the connection back.
    const std::vector<Case> cases = {
        {"packets flowing", {{1 * s, packet, PC::Connected, Ice::Connected}, {2 * s, packet, PC::Connected, Ice::Connected}}},
        {"silence: disconnected after 3 s, failed after 30 s, and failed stays",
         {{3 * s, {}, PC::Connected, Ice::Connected},
          {4 * s + 1, {}, PC::Disconnected, Ice::Disconnected},
          {30 * s, {}, PC::Disconnected, Ice::Disconnected},
          {31 * s + 1, {}, PC::Failed, Ice::Failed},
          {32 * s, packet, PC::Failed, Ice::Failed}}},
        {"silence, then packets again: connected again",
         {{5 * s, {}, PC::Disconnected, Ice::Disconnected}, {6 * s, packet, PC::Connected, Ice::Connected}}},
        {"goodbye: disconnected at once; packets well after it: connected",
         {{1 * s, bye, PC::Disconnected, Ice::Disconnected},
          {2 * s, packet, PC::Disconnected, Ice::Disconnected},  // in flight at the goodbye
          {3 * s, packet, PC::Connected, Ice::Connected}}},
        {"goodbye and nothing after it: failed 30 s after the last packet",
         {{1 * s, bye, PC::Disconnected, Ice::Disconnected}, {31 * s + 1, {}, PC::Failed, Ice::Failed}}},
        {"DTLS failure fails at once",
         {{1 * s, [](ConnectionHealth& h, int64_t t) { h.dtlsState(GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED, t); },
           PC::Failed, Ice::Failed}}},
        {"DTLS closed by the peer counts as a goodbye",
         {{1 * s, [](ConnectionHealth& h, int64_t t) { h.dtlsState(GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED, t); },
           PC::Disconnected, Ice::Disconnected}}},
        {"our own close", {{1 * s, [](ConnectionHealth& h, int64_t) { h.close(); }, PC::Closed, Ice::Closed}}},
        {"engine says ICE failed",
         {{1 * s, [](ConnectionHealth& h, int64_t) { h.engineIceState(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED); },
           PC::Failed, Ice::Failed}}},
    };
    for (const Case& c : cases) {
        ConnectionHealth health = connectedAt(1 * s);
        for (const Step& step : c.steps) {
            // An empty std::function throws when called. A step without an event only moves the
            // time on, and evaluate must find the silence from the time it is given.
            if (step.event) step.event(health, step.at);
            const auto states = health.evaluate(step.at);
            EXPECT_EQ(states.connection, step.connection) << c.name << " at " << step.at / 1e6 << " s";
            EXPECT_EQ(states.ice, step.ice) << c.name << " at " << step.at / 1e6 << " s";
        }
    }
}

TEST(ConnectionHealth, FollowsTheEngineUntilConnected) {
    // Built without connectedAt, whose packet would start the silence count.
    ConnectionHealth health;
    EXPECT_EQ(health.evaluate(0).connection, PC::New);
    health.engineState(GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING);
    health.engineIceState(GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING);
    EXPECT_EQ(health.evaluate(1 * s), (ConnectionHealth::States{PC::Connecting, Ice::Checking}));
    // Connected with nothing received yet (a data-only peer): no silence rule before the first packet.
    health.engineState(GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
    health.engineIceState(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED);
    // Sixty seconds is beyond both silence limits, yet the engine's states come through unchanged,
    // Completed included.
    EXPECT_EQ(health.evaluate(60 * s), (ConnectionHealth::States{PC::Connected, Ice::Completed}));
}

}  // namespace
