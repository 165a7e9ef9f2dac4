#pragma once
// The JSON messages of the signalling link that a session acts on: what goes out (the offer and
// each local candidate) and what comes in (the answer, the agent's candidates, "agent_ready",
// "bye", "clipboard"). The counterpart of ControlMessages for the other wire.

#include "webrtc/types.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace korvalen {

using Json = nlohmann::ordered_json;

class SignalMessages {
public:
    static Json offer(const QString& sdp);  // {"type":"offer","sdp":...}
    // {"type":"candidate","candidate":...,"sdpMid":...,"sdpMLineIndex":...}, absent parts as null.
    static Json candidate(const webrtc::RTCIceCandidate& candidate);

    // The text form of "type"; none when it is missing or null.
    static std::optional<QString> type(const Json& message);
    // The text form of an answer's "sdp"; "" when it is missing or null.
    static QString answerSdp(const Json& message);
    // The remote candidate of a "candidate" message, or none when the message is ignored: a
    // "candidate" that is missing, null or empty in text form, or an "sdpMLineIndex" that is
    // present but not a number, or whose whole part is not a media section index (0 to 2^31 - 1).
    static std::optional<webrtc::RTCIceCandidate> remoteCandidate(const Json& message);
};

}  // namespace korvalen
