#pragma once
// What the e2e programs that drive a peer connection against the test agent by hand do alike: the
// media a session asks for, and candidates to and from the signalling link's JSON.

#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include <nlohmann/json.hpp>

#include <QString>

namespace korvalen::test {

class SessionSetup {
public:
    using Json = nlohmann::ordered_json;

    // As the session controller asks: video received (H.264 first), audio inactive, then the
    // control channel, which is returned.
    static webrtc::RTCDataChannel* addMedia(webrtc::RTCPeerConnection* pc);
    // The stream a video track event is rendered from: the event's own, or one made around the
    // track (named idPrefix + track id, owned by parent) when the agent sent none.
    static webrtc::MediaStream* streamOf(const webrtc::RTCTrackEvent& event, const QString& idPrefix, QObject* parent);
    // A local candidate as the "candidate" message sent to the agent.
    static QString candidateSignal(const webrtc::RTCIceCandidate& candidate);
    // The candidate of a "candidate" message from the agent; members of the wrong type are left out.
    static webrtc::RTCIceCandidate candidateOf(const Json& message);
};

}  // namespace korvalen::test
