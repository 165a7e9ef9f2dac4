#include "webrtc/dtls_certificate.h"

#include "webrtc/dtls_identity.h"

#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace korvalen::webrtc {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
void freeBio(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Freer<BIO, freeBio>>;

Key makeKey() {
    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) <= 0 ||
        EVP_PKEY_CTX_set_ec_param_enc(context.get(), OPENSSL_EC_NAMED_CURVE) <= 0 ||
        EVP_PKEY_keygen(context.get(), &key) <= 0)
        return nullptr;
    return Key(key);
}

// Self-signed: the peer trusts it by the fingerprint the description carries, nothing else. A
// year's validity, from a day back (a peer's clock may be behind ours), as webrtcbin's own.
Certificate makeCertificate(EVP_PKEY* key) {
    Certificate certificate(X509_new());
    unsigned char serial[8];
    if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;  // positive, as a serial number must be
    Number number(BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const bool made =
        number && X509_set_version(certificate.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvalen"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600) &&
        X509_set_pubkey(certificate.get(), key) == 1 && X509_sign(certificate.get(), key, EVP_sha256()) > 0;
    return made ? std::move(certificate) : nullptr;
}

std::string make() {
    const Key key = makeKey();
    const Certificate certificate = key ? makeCertificate(key.get()) : nullptr;
    // A secure-memory buffer is wiped when it is freed: the key's text leaves no copy behind but
    // the one this process keeps.
    const Bio bio(BIO_new(BIO_s_secmem()));
    if (!certificate || !bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    BUF_MEM* text = nullptr;
    BIO_get_mem_ptr(bio.get(), &text);
    return text ? std::string(text->data, text->length) : std::string();
}

bool isDtlsDecoder(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlssrtpdec") == 0;
}

// The transport's "certificate" is its dtlssrtpdec's "pem": the offer's fingerprint is read from
// there, and the handshake uses the agent that PEM makes.
void give(GstElement* element) {
    const std::string& own = DtlsCertificate::pem();
    if (!own.empty() && isDtlsDecoder(element)) g_object_set(element, "pem", own.c_str(), nullptr);
}

// A transport arrives as a whole bin, its DTLS elements inside: the signal comes for each of them.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) { give(element); }

}  // namespace

const std::string& DtlsCertificate::pem() {
    static const std::string made = make();
    return made;
}

void DtlsCertificate::use(GstElement* webrtcbin) {
    if (!webrtcbin) return;
    g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
}

QString DtlsCertificate::named(const QString& sdp, const std::string& pem) {
    if (pem.empty()) return sdp;
    static const QRegularExpression line(QStringLiteral(R"(^(a=fingerprint:(\S+) )([0-9A-Fa-f:]+))"),
                                         QRegularExpression::MultilineOption);
    const QByteArray own = QByteArray::fromStdString(pem);
    QString result;
    qsizetype from = 0;
    for (auto it = line.globalMatch(sdp); it.hasNext();) {
        const auto match = it.next();
        const auto digest = DtlsIdentity::digest(own, match.captured(2).toLower());
        if (!digest) continue;
        result += QStringView(sdp).mid(from, match.capturedStart(3) - from);
        result += QString::fromLatin1(digest->toHex(':').toUpper());
        from = match.capturedEnd(3);
    }
    result += QStringView(sdp).mid(from);
    return result;
}

}  // namespace korvalen::webrtc
