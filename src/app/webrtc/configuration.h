#pragma once
// The peer connection's configuration: the W3C RTCConfiguration dictionary, read and checked
// once, and the forms webrtcbin takes. Pure values, no engine calls.

#include "webrtc/types.h"

#include <QString>

#include <vector>

namespace korvalen::webrtc {

// One entry of an ICE server's "urls": "stun:host:port", "turns:host:port?transport=tcp", ...
struct RTCIceServerUrl {
    enum class Scheme { Stun, Stuns, Turn, Turns };
    Scheme scheme = Scheme::Stun;
    QString address;  // what follows the scheme, without leading slashes: host[:port][?query]
    bool isTurn() const { return scheme == Scheme::Turn || scheme == Scheme::Turns; }
};

struct RTCIceServer {
    std::vector<RTCIceServerUrl> urls;
    QString username;
    QString credential;

    // From one RTCIceServer dictionary ("urls", or the old "url"; "username", "credential").
    // Throws RTCError on a malformed one, naming what is wrong.
    static RTCIceServer fromJson(const Json& server);
};

// W3C's default bundle policy is "balanced", which webrtcbin 1.22 does not implement. With a
// BUNDLE-aware answerer it ends in the same single transport as "max-bundle", so the engine
// form takes it as that.
enum class RTCBundlePolicy { Balanced, MaxCompat, MaxBundle };
enum class RTCIceTransportPolicy { All, Relay };

struct RTCConfiguration {
    std::vector<RTCIceServer> iceServers;
    RTCBundlePolicy bundlePolicy = RTCBundlePolicy::Balanced;
    RTCIceTransportPolicy iceTransportPolicy = RTCIceTransportPolicy::All;
    // Accepted and without effect: webrtcbin gathers when the local description is set and has
    // no candidate pool.
    int iceCandidatePoolSize = 0;

    // From the dictionary ("iceServers", "bundlePolicy", "iceTransportPolicy",
    // "iceCandidatePoolSize"; null or missing members take their defaults, others are ignored).
    // Throws RTCError on a malformed one, naming what is wrong.
    static RTCConfiguration fromJson(const Json& configuration);

    // webrtcbin's forms. It takes one STUN server: the first one given, "stun://host:port" (""
    // when there is none). TURN servers go in one by one as "turn(s)://user:pass@host:port?query",
    // the credentials percent-encoded so that ':' '@' '/' in them cannot end the user part.
    QString stunServer() const;
    std::vector<QString> turnServers() const;
};

}  // namespace korvalen::webrtc
