#pragma once
// This process's own DTLS certificate: ECDSA P-256, made in memory once per process and never
// stored, given to every DTLS element of a webrtcbin as the element is made, so that the offer's
// (or answer's) "a=fingerprint" is its own. webrtcbin before 1.28 hands each transport an RSA-2048
// certificate of its own making, and a peer that offers only ECDHE-ECDSA suites in its ClientHello
// (aiortc 1.11) then ends the handshake with "no shared cipher"; an ECDSA certificate serves
// ECDHE-ECDSA suites to those peers and to browsers alike, which use ECDSA P-256 themselves. Making
// one costs about 1 ms, against 90-400 ms for RSA-2048.
//
// The PEM holds the private key: it is a secret, never logged, shown or written anywhere.

#include <QString>

#include <gst/gst.h>

#include <string>

namespace korvalen::webrtc {

class DtlsCertificate {
public:
    // The certificate followed by its private key (PKCS #8), PEM; made on the first call, on the
    // caller's thread (any thread; later callers wait for the first). Empty when OpenSSL could not
    // make one: the elements then keep webrtcbin's own.
    static const std::string& pem();
    // From now on each DTLS element this webrtcbin makes takes the process's certificate, on the
    // thread that makes it (webrtcbin's own, while it builds an offer or applies a description),
    // before its fingerprint is read. Call right after making the webrtcbin, before anything is added
    // to it.
    static void use(GstElement* webrtcbin);
    // The description with each "a=fingerprint" naming the certificate of `pem` (the process's by
    // default) under the line's own hash function; unchanged when there is no certificate. webrtcbin
    // (1.22 to 1.28 at least, _generate_fingerprint_from_certificate) hashes every base64 line of the
    // PEM its transport was given, the private key's as well, so the digest it writes for our
    // certificate is no certificate's; where it writes the right one this changes nothing.
    static QString named(const QString& sdp, const std::string& pem = DtlsCertificate::pem());
};

}  // namespace korvalen::webrtc
