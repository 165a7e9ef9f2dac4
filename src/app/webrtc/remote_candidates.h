#pragma once
// Which remote ICE candidates reach the engine. Pure rules over a candidate line that has the
// shape Sdp::checkCandidate checks; no engine calls.
//
// The engine acts on whatever it is given: it sent connectivity checks to 0.0.0.0:9, to the mDNS
// group 224.0.0.251:5353, wrapped port 99999 to 34463, handed host names to the system resolver
// (a name chosen by the peer left the machine as a DNS query), and 1.2 million candidates raised
// its memory by 120 MB.

#include <QString>

#include <optional>

namespace korvalen::webrtc {

class RemoteCandidates {
public:
    // A real agent sends a few per interface and address family: host, server-reflexive and one
    // relay per TURN server. Measured: the test agent 3 (all inside its answer), the Chromium agent
    // 1; a machine with four interfaces, both families and two TURN servers gives 4 x 2 x 4 = 32.
    // Twice that.
    static constexpr int kMaxPerConnection = 64;
    // Real lines are under 200 characters (Chromium's, with ufrag, network-id and network-cost).
    static constexpr qsizetype kMaxLineLength = 512;

    // Why the line must not reach the engine; nothing when it may. Dropped: an address that is
    // unspecified (0.0.0.0/8, ::), multicast (224.0.0.0/4, ff00::/8) or the broadcast address, also
    // in IPv4-mapped form; a port outside 1..65535; an address that is not a plain IPv4 or IPv6
    // literal ("127.1" and the like included). Host names are dropped too: an mDNS ".local" name
    // needs an mDNS resolver, which the engine does not have (it would ask the system resolver),
    // and any other name would leave the machine as a DNS query.
    static std::optional<QString> dropReason(const QString& line);

    // The rule above plus the count: admits at most kMaxPerConnection candidates, then drops.
    std::optional<QString> admit(const QString& line);
    int admitted() const { return _admitted; }

private:
    int _admitted = 0;
};

}  // namespace korvalen::webrtc
