#pragma once
// Binds the DTLS peer to the remote description. webrtcbin takes any certificate in the handshake,
// whatever "a=fingerprint" the answer names (1.22.0 and 1.26.2 alike: with every fingerprint of
// both descriptions altered, two webrtcbins still open their data channel in 100 ms; its dtlsdec
// accepts every peer certificate), so whoever relays the signalling could put itself between the
// two ends: this check applies on every version. The check runs on the streaming thread at the moment the handshake
// hands over the peer certificate, before a single byte of media or data has been decrypted; on a
// mismatch the transport goes silent both ways for good (so no data channel can ever open) and
// the owner is told, to report the connection as failed.

#include <QByteArray>
#include <QString>

#include <gst/gst.h>

#include <functional>
#include <optional>
#include <vector>

namespace korvalen::webrtc {

class DtlsIdentity {
public:
    struct Fingerprint {
        QString hash;      // lower case: "sha-256"
        QByteArray bytes;  // the digest
        bool operator==(const Fingerprint&) const = default;
    };

    // Every "a=fingerprint" of an SDP, session and media level; malformed lines are left out.
    static std::vector<Fingerprint> fingerprintsOf(const QString& sdp);
    // The digest of a PEM certificate under a named hash function; none for an unknown function or
    // a text that holds no certificate.
    static std::optional<QByteArray> digest(const QByteArray& pem, const QString& hash);
    // True when the certificate matches one of the fingerprints.
    static bool matches(const QByteArray& pem, const std::vector<Fingerprint>& expected);

    // Called before the remote description goes to webrtcbin: from now on the peer's certificate
    // must match what this description names. onMismatch runs once, on a streaming thread.
    static void expect(GstElement* webrtcbin, const QString& remoteSdp, std::function<void()> onMismatch);
};

}  // namespace korvalen::webrtc
