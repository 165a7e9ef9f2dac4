// The RTCConfiguration dictionary's rules and the forms webrtcbin is given.
#include "webrtc/configuration.h"

#include <gtest/gtest.h>

using namespace korvalen::webrtc;

namespace {

// One row: a dictionary as JSON text and what must come of it. The STUN and TURN members are
// compared with what the accessors build from the server list, the two policies with the parsed
// fields.
struct Accepted {
    const char* name;
    const char* json;
    const char* stun;                 // the STUN server webrtcbin gets ("" for none)
    std::vector<const char*> turn;    // the TURN servers, in order
    RTCBundlePolicy bundle;
    RTCIceTransportPolicy transport;
};

// Absent and null members both give the defaults: Balanced, All and no servers. Addresses may come
// as one string or as a list; either way they end up as a lower-case scheme, two slashes and the
// rest.
TEST(RTCConfiguration, AcceptedDictionariesAndTheirEngineForms) {
    using B = RTCBundlePolicy;
    using T = RTCIceTransportPolicy;
    const std::vector<Accepted> cases = {
        {"null", "null", "", {}, B::Balanced, T::All},
        {"empty", "{}", "", {}, B::Balanced, T::All},
        {"null members take defaults", R"({"iceServers":null,"bundlePolicy":null,"iceTransportPolicy":null,"iceCandidatePoolSize":null})",
         "", {}, B::Balanced, T::All},
        {"the session's form", R"({"iceServers":[{"urls":"stun:stun.example.com:3478"}],"bundlePolicy":"max-bundle","iceCandidatePoolSize":2})",
         "stun://stun.example.com:3478", {}, B::MaxBundle, T::All},
        {"slashes after the scheme and an upper-case scheme", R"({"iceServers":[{"urls":["STUN://a:1"]}]})", "stun://a:1", {},
         B::Balanced, T::All},
        {"stuns is given as stun", R"({"iceServers":[{"urls":"stuns:a:5349"}]})", "stun://a:5349", {}, B::Balanced, T::All},
        {"only the first STUN server", R"({"iceServers":[{"urls":["stun:a:1","stun:b:2"]},{"urls":"stun:c:3"}]})", "stun://a:1", {},
         B::Balanced, T::All},
        {"the old url member", R"({"iceServers":[{"url":"stun:a:1"}]})", "stun://a:1", {}, B::Balanced, T::All},
        {"TURN with its query", R"({"iceServers":[{"urls":"turn:t:3478?transport=udp","username":"u","credential":"p"}]})", "",
         {"turn://u:p@t:3478?transport=udp"}, B::Balanced, T::All},
        {"credentials are percent-encoded",
         R"({"iceServers":[{"urls":["turns:t:443?transport=tcp","turn:t"],"username":"1700000000:a@b","credential":"x/y+z=:@"}]})", "",
         {"turns://1700000000%3Aa%40b:x%2Fy%2Bz%3D%3A%40@t:443?transport=tcp", "turn://1700000000%3Aa%40b:x%2Fy%2Bz%3D%3A%40@t"},
         B::Balanced, T::All},
        {"STUN and TURN mixed", R"({"iceServers":[{"urls":["turn:t","stun:s"],"username":"u","credential":""}]})", "stun://s",
         {"turn://u:@t"}, B::Balanced, T::All},
        {"policies", R"({"bundlePolicy":"max-compat","iceTransportPolicy":"relay"})", "", {}, B::MaxCompat, T::Relay},
        {"balanced and all", R"({"bundlePolicy":"balanced","iceTransportPolicy":"all"})", "", {}, B::Balanced, T::All},
        {"unknown members are ignored", R"({"certificates":[],"rtcpMuxPolicy":"require"})", "", {}, B::Balanced, T::All},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RTCConfiguration configuration = RTCConfiguration::fromJson(Json::parse(c.json));
        EXPECT_EQ(configuration.stunServer().toStdString(), c.stun);
        const auto turn = configuration.turnServers();
        // Fatal, because the loop below uses one index for both lists and could read past the end
        // of the shorter one.
        ASSERT_EQ(turn.size(), c.turn.size());
        for (size_t i = 0; i < turn.size(); ++i) EXPECT_EQ(turn[i].toStdString(), c.turn[i]);
        EXPECT_EQ(configuration.bundlePolicy, c.bundle);
        EXPECT_EQ(configuration.iceTransportPolicy, c.transport);
    }
}

// Errors are matched by a fragment of the message, so the wording around a fragment may change but
// the fragment itself may not.
TEST(RTCConfiguration, MalformedDictionariesAreRefusedWithTheReason) {
    // TURN refuses an empty username, though not an empty credential. A misspelt or non-string
    // policy is an error and does not fall back to the default. The pool size must be a whole
    // number in range: 2 passes in the table above, while -1, 256, 2.5 and the text "2" fail.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[]", "must be an object"},
        {R"("stun:a")", "must be an object"},
        {R"({"iceServers":{}})", "iceServers must be a list"},
        {R"({"iceServers":["stun:a"]})", "an ICE server must be an object"},
        {R"({"iceServers":[{}]})", "needs urls"},
        {R"({"iceServers":[{"urls":5}]})", "needs urls"},
        {R"({"iceServers":[{"urls":[5]}]})", "urls must be a string"},
        {R"({"iceServers":[{"urls":"a"}]})", "malformed ICE server URL"},
        {R"({"iceServers":[{"urls":":a"}]})", "malformed ICE server URL"},
        {R"({"iceServers":[{"urls":"stun:"}]})", "without a host"},
        {R"({"iceServers":[{"urls":"stun://"}]})", "without a host"},
        {R"({"iceServers":[{"urls":"http://a"}]})", "unsupported ICE server scheme http"},
        {R"({"iceServers":[{"urls":"turn:t"}]})", "needs a username"},
        {R"({"iceServers":[{"urls":"turn:t","username":""}]})", "needs a username"},
        {R"({"iceServers":[{"urls":"turn:t","username":1}]})", "username must be a string"},
        {R"({"iceServers":[{"urls":"turn:t","username":"u","credential":{"k":1}}]})", "credential must be a string"},
        {R"({"bundlePolicy":"max-bundel"})", "unknown bundlePolicy"},
        {R"({"bundlePolicy":1})", "bundlePolicy must be a string"},
        {R"({"iceTransportPolicy":"none"})", "unknown iceTransportPolicy"},
        {R"({"iceCandidatePoolSize":-1})", "iceCandidatePoolSize"},
        {R"({"iceCandidatePoolSize":256})", "iceCandidatePoolSize"},
        {R"({"iceCandidatePoolSize":2.5})", "iceCandidatePoolSize"},
        {R"({"iceCandidatePoolSize":"2"})", "iceCandidatePoolSize"},
    };
    for (const auto& [json, reason] : cases) {
        SCOPED_TRACE(json);
        try {
            RTCConfiguration::fromJson(Json::parse(json));
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const RTCError& error) {
            // Only RTCError is caught: an exception of another type leaves the loop, and the later
            // rows are not tried.
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
}

}  // namespace
