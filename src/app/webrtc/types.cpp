/*
 * Maps the WebRTC state and direction enums to fixed strings, in two families: toString gives the
 * short W3C spelling and nativeName the long prefixed one. The functions share no state and return
 * string literals, so callers must not free the result and may keep the pointer. The switches have
 * no default, which lets a compiler that checks them point out an enumerator added without a name.
 */
#include "webrtc/types.h"

namespace korvalen::webrtc {

const char* toString(RTCPeerConnectionState state) {
    switch (state) {
    case RTCPeerConnectionState::New: return "new";
    case RTCPeerConnectionState::Connecting: return "connecting";
    case RTCPeerConnectionState::Connected: return "connected";
    case RTCPeerConnectionState::Disconnected: return "disconnected";
    case RTCPeerConnectionState::Failed: return "failed";
    case RTCPeerConnectionState::Closed: return "closed";
    }
    // Reached only by a number cast to the enum that matches no enumerator; it then reads as the
    // initial state.
    return "new";
}

const char* toString(RTCIceConnectionState state) {
    switch (state) {
    case RTCIceConnectionState::New: return "new";
    case RTCIceConnectionState::Checking: return "checking";
    case RTCIceConnectionState::Connected: return "connected";
    case RTCIceConnectionState::Completed: return "completed";
    case RTCIceConnectionState::Failed: return "failed";
    case RTCIceConnectionState::Disconnected: return "disconnected";
    case RTCIceConnectionState::Closed: return "closed";
    // Count has no W3C name, so it leaves the switch and reads as "new".
    case RTCIceConnectionState::Count: break;
    }
    return "new";
}

const char* toString(RTCDataChannelState state) {
    switch (state) {
    case RTCDataChannelState::Connecting: return "connecting";
    case RTCDataChannelState::Open: return "open";
    case RTCDataChannelState::Closing: return "closing";
    case RTCDataChannelState::Closed: return "closed";
    }
    // Same fallback idea: the first state of a channel's life.
    return "connecting";
}

const char* toString(RTCRtpTransceiverDirection direction) {
    switch (direction) {
    case RTCRtpTransceiverDirection::SendRecv: return "sendrecv";
    case RTCRtpTransceiverDirection::SendOnly: return "sendonly";
    case RTCRtpTransceiverDirection::RecvOnly: return "recvonly";
    case RTCRtpTransceiverDirection::Inactive: return "inactive";
    case RTCRtpTransceiverDirection::Stopped: return "stopped";
    }
    // An unknown value reads as "sendrecv", which is also the default direction in
    // RTCRtpTransceiverInit.
    return "sendrecv";
}

// Here the enumerator name follows the type name, so Connected gives
// "RTCPeerConnectionStateConnected" where toString gives "connected".
const char* nativeName(RTCPeerConnectionState state) {
    switch (state) {
    case RTCPeerConnectionState::New: return "RTCPeerConnectionStateNew";
    case RTCPeerConnectionState::Connecting: return "RTCPeerConnectionStateConnecting";
    case RTCPeerConnectionState::Connected: return "RTCPeerConnectionStateConnected";
    case RTCPeerConnectionState::Disconnected: return "RTCPeerConnectionStateDisconnected";
    case RTCPeerConnectionState::Failed: return "RTCPeerConnectionStateFailed";
    case RTCPeerConnectionState::Closed: return "RTCPeerConnectionStateClosed";
    }
    return "RTCPeerConnectionStateNew";
}

const char* nativeName(RTCIceConnectionState state) {
    switch (state) {
    case RTCIceConnectionState::New: return "RTCIceConnectionStateNew";
    case RTCIceConnectionState::Checking: return "RTCIceConnectionStateChecking";
    case RTCIceConnectionState::Connected: return "RTCIceConnectionStateConnected";
    case RTCIceConnectionState::Completed: return "RTCIceConnectionStateCompleted";
    case RTCIceConnectionState::Failed: return "RTCIceConnectionStateFailed";
    case RTCIceConnectionState::Disconnected: return "RTCIceConnectionStateDisconnected";
    case RTCIceConnectionState::Closed: return "RTCIceConnectionStateClosed";
    // Unlike in toString, Count has a name of its own here, so the two functions differ for this
    // value.
    case RTCIceConnectionState::Count: return "RTCIceConnectionStateCount";
    }
    return "RTCIceConnectionStateNew";
}

}  // namespace korvalen::webrtc
