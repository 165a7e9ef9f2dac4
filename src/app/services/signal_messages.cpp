/*
 * Converts between the signalling link's JSON and the values a session works with. Outgoing
 * builders write absent parts as null; incoming readers treat null like a missing member and
 * return an empty result instead of throwing, so a caller can simply skip a bad message.
 */
#include "services/signal_messages.h"

#include "models/json_members.h"

#include <cmath>
#include <limits>

namespace korvalen {

using webrtc::RTCIceCandidate;

namespace {

Json textOrNull(const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(nullptr); }

}  // namespace

Json SignalMessages::offer(const QString& sdp) { return Json{{"type", "offer"}, {"sdp", sdp.toStdString()}}; }

Json SignalMessages::candidate(const RTCIceCandidate& candidate) {
    Json message{{"type", "candidate"}};
    message["candidate"] = textOrNull(candidate.candidate);
    message["sdpMid"] = textOrNull(candidate.sdpMid);
    // Tests whether an index is present, not its value: index 0, the first media section, goes out
    // as 0 and not as null.
    message["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return message;
}

std::optional<QString> SignalMessages::type(const Json& message) {
    const Json* type = JsonMembers::present(message, "type");
    if (!type) return std::nullopt;
    return JsonMembers::textOf(*type);
}

QString SignalMessages::answerSdp(const Json& message) {
    const Json* sdp = JsonMembers::present(message, "sdp");
    return sdp ? JsonMembers::textOf(*sdp) : QString();
}

std::optional<RTCIceCandidate> SignalMessages::remoteCandidate(const Json& message) {
    const Json* line = JsonMembers::present(message, "candidate");
    if (!line) return std::nullopt;
    RTCIceCandidate candidate;
    candidate.candidate = JsonMembers::textOf(*line);
    // An agent's end-of-candidates marker, null or empty, therefore never reaches the peer
    // connection.
    if (candidate.candidate->isEmpty()) return std::nullopt;
    if (const Json* mid = JsonMembers::present(message, "sdpMid")) candidate.sdpMid = JsonMembers::textOf(*mid);
    if (const Json* index = JsonMembers::present(message, "sdpMLineIndex")) {
        if (!index->is_number()) return std::nullopt;
        const double whole = std::trunc(index->get<double>());  // the fraction is cut off
        // Checked before the cast, since converting an out-of-range double to int is undefined.
        // 1.9 becomes 1 and -0.5 becomes 0, while -1 and 3000000000 are refused; the negated form
        // also refuses NaN.
        if (!(whole >= 0 && whole <= std::numeric_limits<int>::max())) return std::nullopt;
        candidate.sdpMLineIndex = static_cast<int>(whole);
    }
    return candidate;
}

}  // namespace korvalen
