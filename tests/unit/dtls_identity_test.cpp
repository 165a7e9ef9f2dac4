// The fingerprint check of the DTLS peer: the "a=fingerprint" lines of a description, the digest of
// a certificate as the handshake hands it over (PEM), and the match between the two. The expected
// digests come from "openssl x509 -fingerprint", not from the code under test. And our own side:
// the process's certificate is what every offer names.
#include "support/async.h"

#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_identity.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslKey>

#include <memory>

using korvalen::test::await;
using korvalen::webrtc::DtlsCertificate;
using korvalen::webrtc::DtlsIdentity;

namespace {

const QByteArray certificate = R"(-----BEGIN CERTIFICATE-----
MIIB9DCCAV2gAwIBAgIUaJwwD4PokfR98pXM5xex5G2+yAowDQYJKoZIhvcNAQEL
BQAwDDEKMAgGA1UEAwwBeDAeFw0yNjEyMzAwNDAyMjNaFw0yNjEyMzEwNDAyMjNa
MAwxCjAIBgNVBAMMAXgwgZ8wDQYJKoZIhvcNAQEBBQADgY0AMIGJAoGBAMMLdR4w
TfsaCoaWa799hzhuuidQidCS6jERXhKxPdgc3mcNNVKFknqdcVoFG+YiqSPWKFoW
KBbPLCfsn/yNmW7rlxSXJpPlBf1SbBEvhrucH96KFTsN2GmHEsPQbfggN6ZqmdAp
IuGc+JFIv2zTUC9RK7SsdwKkmTXD+OULLfFlAgMBAAGjUzBRMB0GA1UdDgQWBBR2
UUCpCBy5cx5GAwZrUX0QFV9QsjAfBgNVHSMEGDAWgBR2UUCpCBy5cx5GAwZrUX0Q
FV9QsjAPBgNVHRMBAf8EBTADAQH/MA0GCSqGSIb3DQEBCwUAA4GBACPugeL9RwzC
CBSIukjY5ZhHPRl2xG115dUJE6lLpiWDaFVDiip43CnUtdCcbfx40YxRL9Lp2Z8M
1u1XTPyxnXtVWm0d4fakNjawzJAMLC1EPubKi0Fbvx1BqbhiX2Z6UT696NlnziVB
n93WiZhyyBdQFWF2Ivio2ibMhh1IIL+8
-----END CERTIFICATE-----
)";
const char* sha256 = "BB:52:AE:1D:D4:02:F8:77:BE:A5:1E:FB:72:38:1E:98:4A:6C:C1:AB:AE:D9:32:8D:5D:33:4D:AD:E5:D6:0C:51";
const char* sha1 = "53:02:B5:56:2E:C6:A2:09:30:3D:11:91:1F:D5:73:5A:61:88:D5:E1";

QString sdpWith(const QString& sessionLevel, const QString& mediaLevel) {
    return QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + sessionLevel +
           QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n") + mediaLevel;
}

}  // namespace

TEST(DtlsIdentity, MatchesOnlyTheCertificateTheDescriptionNames) {
    const QString good256 = QStringLiteral("a=fingerprint:sha-256 %1\r\n").arg(sha256);
    const QString good1 = QStringLiteral("a=fingerprint:SHA-1 %1\r\n").arg(QString::fromLatin1(sha1).toLower());
    QString bad256 = good256;
    bad256.replace(QStringLiteral("BB:52"), QStringLiteral("BB:53"));
    struct Row {
        QString sdp;
        bool matches;
    };
    const Row rows[] = {
        {sdpWith(good256, {}), true},                                     // session level
        {sdpWith({}, good256), true},                                     // media level
        {sdpWith({}, good1), true},                                       // another function, any case
        {sdpWith(bad256, good256), true},                                 // one of them is enough
        {sdpWith({}, bad256), false},                                     // one byte off
        {sdpWith({}, QStringLiteral("a=fingerprint:md5 %1\r\n").arg(sha1)), false},  // untrusted function
        {sdpWith({}, QStringLiteral("a=fingerprint:sha-256 %1\r\n").arg(sha1)), false},  // wrong length
        {sdpWith({}, QStringLiteral("a=fingerprint:sha-256 zz:%1\r\n").arg(sha256)), false},  // malformed
        {sdpWith({}, {}), false},                                         // none at all
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DtlsIdentity::matches(certificate, DtlsIdentity::fingerprintsOf(row.sdp)), row.matches)
            << row.sdp.toStdString();
    }
    // What the handshake hands over is not always a whole certificate.
    const auto named = DtlsIdentity::fingerprintsOf(sdpWith(good256, {}));
    for (const QByteArray& pem : {QByteArray(), QByteArray("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"),
                                  certificate.left(certificate.size() / 2)})
        EXPECT_FALSE(DtlsIdentity::matches(pem, named)) << pem.toStdString();
}

TEST(DtlsIdentity, ReadsEveryFingerprintLineOnce) {
    const QString line = QStringLiteral("a=fingerprint:sha-256 %1\r\n").arg(sha256);
    const auto found = DtlsIdentity::fingerprintsOf(sdpWith(line, line + QStringLiteral("a=fingerprint:sha-1 %1\r\n").arg(sha1)));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].hash, "sha-256");
    EXPECT_EQ(found[0].bytes.toHex(':').toUpper(), QByteArray(sha256));
    EXPECT_EQ(found[1].hash, "sha-1");
    EXPECT_EQ(found[1].bytes.size(), 20);
}

// Each "a=fingerprint" of our description names the certificate under the line's own function.
TEST(DtlsCertificate, DescriptionsNameTheCertificate) {
    const std::string pem = certificate.toStdString();
    const QString wrong256 = QStringLiteral("a=fingerprint:sha-256 01:02:03\r\n");
    const QString right256 = QStringLiteral("a=fingerprint:sha-256 %1\r\n").arg(sha256);
    const QString md5 = QStringLiteral("a=fingerprint:md5 01:02:03\r\n");
    struct Row {
        QString sdp;
        std::string pem;
        QString expected;
    };
    const Row rows[] = {
        {sdpWith(wrong256, wrong256), pem, sdpWith(right256, right256)},  // both levels
        {sdpWith({}, right256), pem, sdpWith({}, right256)},              // right already: unchanged
        {sdpWith({}, QStringLiteral("a=fingerprint:SHA-1 aa\r\n")), pem,
         sdpWith({}, QStringLiteral("a=fingerprint:SHA-1 %1\r\n").arg(sha1))},  // its own function
        {sdpWith({}, md5), pem, sdpWith({}, md5)},                        // a function we do not trust
        {sdpWith({}, wrong256), std::string(), sdpWith({}, wrong256)},    // no certificate of ours
    };
    for (const Row& row : rows) EXPECT_EQ(DtlsCertificate::named(row.sdp, row.pem), row.expected) << row.sdp.toStdString();
}

// ECDSA P-256 (Qt's TLS backend reads it, not our code), with its private key, made once: every
// fingerprint of every offer, one transport (max-bundle) or one per section (max-compat), names it.
TEST(DtlsCertificate, EveryOfferNamesTheProcessOwnEcdsaCertificate) {
    using namespace korvalen::webrtc;
    const QByteArray pem = QByteArray::fromStdString(DtlsCertificate::pem());
    const auto certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    ASSERT_EQ(certificates.size(), 1);
    EXPECT_EQ(certificates[0].publicKey().algorithm(), QSsl::Ec);
    EXPECT_EQ(certificates[0].publicKey().length(), 256);
    EXPECT_FALSE(QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey).isNull());
    EXPECT_EQ(&DtlsCertificate::pem(), &DtlsCertificate::pem());

    for (const RTCBundlePolicy policy : {RTCBundlePolicy::MaxBundle, RTCBundlePolicy::MaxCompat}) {
        SCOPED_TRACE(policy == RTCBundlePolicy::MaxBundle ? "max-bundle" : "max-compat");
        std::unique_ptr<RTCPeerConnection> pc(RTCPeerConnection::create({.bundlePolicy = policy}));
        pc->addTransceiver(QStringLiteral("video"), RTCRtpTransceiverInit{RTCRtpTransceiverDirection::RecvOnly});
        pc->addTransceiver(QStringLiteral("audio"), RTCRtpTransceiverInit{RTCRtpTransceiverDirection::RecvOnly});
        pc->createDataChannel(QStringLiteral("c"), RTCDataChannelInit{});
        const QString offer = await(pc->createOffer()).sdp;
        const auto named = DtlsIdentity::fingerprintsOf(offer);
        ASSERT_FALSE(named.empty());
        for (const auto& fingerprint : named) EXPECT_TRUE(DtlsIdentity::matches(pem, {fingerprint})) << offer.toStdString();
        EXPECT_EQ(offer.count(QStringLiteral("a=fingerprint:")), offer.count(QStringLiteral("m=")));
    }
}
