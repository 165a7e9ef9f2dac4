#include "services/signal_messages.h"

#include "models/session.h"

#include <cmath>
#include <limits>

namespace korvalen {

using webrtc::RTCIceCandidate;

namespace {

const Json* presentMember(const Json& message, const char* name) {
    const auto it = message.find(name);
    return it == message.end() || it->is_null() ? nullptr : &*it;
}

Json textOrNull(const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(nullptr); }

}  // namespace

Json SignalMessages::offer(const QString& sdp) { return Json{{"type", "offer"}, {"sdp", sdp.toStdString()}}; }

Json SignalMessages::candidate(const RTCIceCandidate& candidate) {
    Json message{{"type", "candidate"}};
    message["candidate"] = textOrNull(candidate.candidate);
    message["sdpMid"] = textOrNull(candidate.sdpMid);
    message["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return message;
}

std::optional<QString> SignalMessages::type(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const Json* type = presentMember(message, "type");
    if (!type) return std::nullopt;
    return SessionInfo::textOf(*type);
}

QString SignalMessages::answerSdp(const Json& message) {
    const Json* sdp = message.is_object() ? presentMember(message, "sdp") : nullptr;
    return sdp ? SessionInfo::textOf(*sdp) : QString();
}

std::optional<RTCIceCandidate> SignalMessages::remoteCandidate(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const Json* line = presentMember(message, "candidate");
    if (!line) return std::nullopt;
    RTCIceCandidate candidate;
    candidate.candidate = SessionInfo::textOf(*line);
    if (candidate.candidate->isEmpty()) return std::nullopt;
    if (const Json* mid = presentMember(message, "sdpMid")) candidate.sdpMid = SessionInfo::textOf(*mid);
    if (const Json* index = presentMember(message, "sdpMLineIndex")) {
        if (!index->is_number()) return std::nullopt;
        const double whole = std::trunc(index->get<double>());  // the fraction is cut off
        if (!(whole >= 0 && whole <= std::numeric_limits<int>::max())) return std::nullopt;
        candidate.sdpMLineIndex = static_cast<int>(whole);
    }
    return candidate;
}

}  // namespace korvalen
