// The signalling messages a session writes and reads, as on the wire.
#include "services/signal_messages.h"
#include "services/signaling_client.h"

#include <gtest/gtest.h>

using namespace korvalen;
using webrtc::RTCIceCandidate;

namespace {
// As SignalingClient::send writes a message.
std::string text(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

TEST(SignalMessages, ExactWireTexts) {
    using M = SignalMessages;
    struct Case { Json message; const char* expected; };
    const Case cases[] = {
        {M::offer(QStringLiteral("v=0\r\nm=video 9")), R"({"type":"offer","sdp":"v=0\r\nm=video 9"})"},
        {M::candidate(RTCIceCandidate{QStringLiteral("candidate:1 1 UDP 9 127.0.0.1 5000 typ host"), QStringLiteral("0"), 0}),
         R"({"type":"candidate","candidate":"candidate:1 1 UDP 9 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})"},
        {M::candidate(RTCIceCandidate{QStringLiteral("c"), std::nullopt, std::nullopt}),
         R"({"type":"candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":null})"},
        // The end of gathering, as the session passes it on.
        {M::candidate(RTCIceCandidate{std::nullopt, QStringLiteral("1"), 2}),
         R"({"type":"candidate","candidate":null,"sdpMid":"1","sdpMLineIndex":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.message), c.expected);
}

TEST(SignalMessages, TypeAndAnswerInTextForm) {
    struct Case { const char* message; std::optional<QString> type; QString sdp; };
    const Case cases[] = {
        {R"({"type":"answer","sdp":"v=0"})", QStringLiteral("answer"), QStringLiteral("v=0")},
        {R"({"type":"answer","sdp":null})", QStringLiteral("answer"), QString()},
        {R"({"type":"answer"})", QStringLiteral("answer"), QString()},
        {R"({"type":"Answer","sdp":5})", QStringLiteral("Answer"), QStringLiteral("5")},
        {R"({"type":7})", QStringLiteral("7"), QString()},
        {R"({"type":null})", std::nullopt, QString()},
        {R"({"sdp":"x"})", std::nullopt, QStringLiteral("x")},
        {R"([1,2])", std::nullopt, QString()},
    };
    for (const auto& c : cases) {
        const Json message = Json::parse(c.message);
        EXPECT_EQ(SignalMessages::type(message), c.type) << c.message;
        EXPECT_EQ(SignalMessages::answerSdp(message), c.sdp) << c.message;
    }
}

TEST(SignalMessages, RemoteCandidateMembers) {
    struct Case {
        const char* message;
        bool added;
        std::optional<QString> mid;
        std::optional<int> index;
    };
    const Case cases[] = {
        {R"({"type":"candidate","candidate":"candidate:1 1 UDP 9 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":1.0})",
         true, QStringLiteral("0"), 1},
        {R"({"type":"candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":2.9})", true, std::nullopt, 2},
        {R"({"type":"candidate","candidate":"c"})", true, std::nullopt, std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMid":3,"sdpMLineIndex":null})", true, QStringLiteral("3"), std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":"x"})", false, {}, {}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":true})", false, {}, {}},
        {R"({"type":"candidate","candidate":""})", false, {}, {}},
        {R"({"type":"candidate","candidate":null})", false, {}, {}},
        {R"({"type":"candidate"})", false, {}, {}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":1e300})", false, {}, {}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":-1})", false, {}, {}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":2147483647.5})", true, std::nullopt, 2147483647},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":2147483648})", false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto candidate = SignalMessages::remoteCandidate(Json::parse(c.message));
        ASSERT_EQ(candidate.has_value(), c.added) << c.message;
        if (!candidate) continue;
        EXPECT_EQ(candidate->sdpMid, c.mid) << c.message;
        EXPECT_EQ(candidate->sdpMLineIndex, c.index) << c.message;
    }
    EXPECT_EQ(*SignalMessages::remoteCandidate(Json::parse(R"({"candidate":5})"))->candidate, "5");
}

