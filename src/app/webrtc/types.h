#pragma once
// W3C WebRTC dictionaries and enums, as plain C++ values.

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen::webrtc {

using Json = nlohmann::ordered_json;

// An operation of the engine failed (W3C: an OperationError / InvalidStateError / ...).
class RTCError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class RTCPeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class RTCIceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed, Count };
enum class RTCDataChannelState { Connecting, Open, Closing, Closed };
enum class RTCRtpTransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive, Stopped };

// W3C enum value names ("connected", "recvonly", ...).
const char* toString(RTCPeerConnectionState state);
const char* toString(RTCIceConnectionState state);
const char* toString(RTCDataChannelState state);
const char* toString(RTCRtpTransceiverDirection direction);
// The names a native WebRTC SDK gives these states: "RTCPeerConnectionStateConnected", ...
const char* nativeName(RTCPeerConnectionState state);
const char* nativeName(RTCIceConnectionState state);

struct RTCSessionDescription {
    QString type;  // "offer", "answer", "pranswer", "rollback"
    QString sdp;
};

struct RTCIceCandidate {
    std::optional<QString> candidate;  // the candidate line, without "a="; "" means end of candidates
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct RTCRtpCodecCapability {
    QString mimeType;                 // "video/H264", "video/rtx", ...
    int clockRate = 0;
    std::optional<int> channels;
    QString sdpFmtpLine;              // "profile-level-id=42e01f;packetization-mode=1", may be empty
};

struct RTCRtpCapabilities {
    std::vector<RTCRtpCodecCapability> codecs;
};

struct RTCDataChannelInit {
    bool ordered = true;
    std::optional<int> maxPacketLifeTime;
    std::optional<int> maxRetransmits;
    QString protocol;
    bool negotiated = false;
    std::optional<int> id;
};

struct RTCRtpTransceiverInit {
    RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendRecv;
};

// One statistics object: id, type ("inbound-rtp", "candidate-pair", ...), timestamp (ms) and
// the values under their W3C member names.
struct RTCStats {
    QString id;
    QString type;
    double timestamp = 0;
    Json values = Json::object();
};
using RTCStatsReport = std::vector<RTCStats>;

}  // namespace korvalen::webrtc
