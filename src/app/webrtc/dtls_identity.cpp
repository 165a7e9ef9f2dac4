/*
 * Holds a webrtcbin's peer to the certificate fingerprints in the remote description. expect()
 * puts them in a Guard shared with the engine's callbacks, then hooks the DTLS elements already
 * present; a signal hooks those added later. When a decoder publishes the peer's PEM, the Guard
 * hashes and compares it, and a mismatch sets a flag that makes the pad probes drop buffers.
 */
#include "webrtc/dtls_identity.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace korvalen::webrtc {

namespace {

std::optional<QCryptographicHash::Algorithm> algorithmOf(const QString& hash) {
    // The functions of the "hash-func" registry that are still worth trusting.
    if (hash == QLatin1String("sha-1")) return QCryptographicHash::Sha1;
    if (hash == QLatin1String("sha-224")) return QCryptographicHash::Sha224;
    if (hash == QLatin1String("sha-256")) return QCryptographicHash::Sha256;
    if (hash == QLatin1String("sha-384")) return QCryptographicHash::Sha384;
    if (hash == QLatin1String("sha-512")) return QCryptographicHash::Sha512;
    // digest() passes this on as "no digest", so a fingerprint under an unlisted function can't
    // match. The comparison is case-sensitive: callers pass the name in lower case.
    return std::nullopt;
}

// What the engine threads share for one webrtcbin: the fingerprints to hold the peer to, and
// whether it has failed them.
struct Guard {
    std::mutex mutex;
    std::vector<DtlsIdentity::Fingerprint> expected;  // under mutex
    std::function<void()> onMismatch;                 // under mutex
    // Atomic because the pad probes read it for each buffer without taking the mutex. Nothing sets
    // it back to false, not even another expect().
    std::atomic<bool> rejected{false};

    void check(const QByteArray& pem) {
        std::function<void()> report;
        {
            std::lock_guard lock(mutex);
            // An empty list matches nothing, so it rejects every certificate. The exchange runs
            // only on a mismatch and returns the old value, which lets just the first mismatch go
            // on to the report.
            if (DtlsIdentity::matches(pem, expected) || rejected.exchange(true)) return;
            report = onMismatch;
        }
        // Called with the mutex released: a handler that calls expect() on the same webrtcbin
        // would otherwise deadlock on it.
        if (report) report();
    }
};

using GuardRef = std::shared_ptr<Guard>;
constexpr const char* kGuardKey = "korvalen-dtls-identity";
constexpr const char* kWatchedKey = "korvalen-dtls-identity-watched";

// Each signal closure, probe and object entry owns its own heap-allocated GuardRef, freed by its
// destroy notification, so the Guard lives as long as the last hook that can use it.
GuardRef& guardOf(gpointer data) { return *static_cast<GuardRef*>(data); }
void releaseGuard(gpointer data) { delete static_cast<GuardRef*>(data); }
void releaseGuardClosure(gpointer data, GClosure*) { releaseGuard(data); }

void onPeerPem(GObject* dtlsdec, GParamSpec*, gpointer data) {
    gchar* pem = nullptr;
    g_object_get(dtlsdec, "peer-pem", &pem, nullptr);
    if (pem) guardOf(data)->check(QByteArray(pem));
    g_free(pem);
}

// Once the peer has failed, nothing more goes in or out on this transport.
GstPadProbeReturn silenceRejected(GstPad*, GstPadProbeInfo*, gpointer data) {
    return guardOf(data)->rejected.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void silence(GstElement* element, const char* padName, const GuardRef& guard) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    // Buffer lists need their own flag, as a probe for single buffers isn't called for them.
    // Events and queries still pass.
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      silenceRejected, new GuardRef(guard), releaseGuard);
    gst_object_unref(pad);
}

// Hooks up the DTLS elements of webrtcbin's transports that are not hooked up yet.
void watch(GstElement* element, const GuardRef& guard) {
    // An element can be met both by the signal and by watchAll(); the mark keeps it from getting a
    // second handler or probe.
    if (g_object_get_data(G_OBJECT(element), kWatchedKey)) return;
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    if (!g_strcmp0(name, "dtlsdec")) {
        g_signal_connect_data(element, "notify::peer-pem", G_CALLBACK(onPeerPem), new GuardRef(guard),
                              releaseGuardClosure, GConnectFlags(0));
    } else if (!g_strcmp0(name, "dtlssrtpdec")) {
        silence(element, "sink", guard);
    } else if (!g_strcmp0(name, "dtlssrtpenc")) {
        silence(element, "src", guard);
    } else {
        return;
    }
    g_object_set_data(G_OBJECT(element), kWatchedKey, GINT_TO_POINTER(1));
}

void watchAll(GstBin* bin, const GuardRef& guard) {
    GstIterator* it = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
            watch(GST_ELEMENT(g_value_get_object(&item)), guard);
            g_value_reset(&item);
            break;
        // The bin changed during the walk, so it starts over; elements already hooked are skipped
        // by their mark.
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: done = true; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// A transport made later (one per media section when the answer does not bundle) arrives as a
// whole bin: its DTLS elements are inside already.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    watch(element, guardOf(data));
    if (GST_IS_BIN(element)) watchAll(GST_BIN(element), guardOf(data));
}

}  // namespace

std::vector<DtlsIdentity::Fingerprint> DtlsIdentity::fingerprintsOf(const QString& sdp) {
    // The closing \s* also takes the carriage return of a CRLF line, which would otherwise keep $
    // from matching.
    static const QRegularExpression line(QStringLiteral(R"(^a=fingerprint:(\S+)\s+([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2})*)\s*$)"),
                                         QRegularExpression::MultilineOption);
    std::vector<Fingerprint> result;
    for (auto it = line.globalMatch(sdp); it.hasNext();) {
        const auto match = it.next();
        // "SHA-256 AB:CD" becomes "sha-256" and the two bytes AB CD, so letter case makes no
        // difference when comparing. Repeats, such as one line per media section, are kept once.
        Fingerprint fingerprint{match.captured(1).toLower(), QByteArray::fromHex(match.captured(2).remove(u':').toLatin1())};
        if (std::find(result.begin(), result.end(), fingerprint) == result.end()) result.push_back(std::move(fingerprint));
    }
    return result;
}

// Hashes the DER form of the first certificate in the PEM; anything after its end marker is
// ignored. Returns nothing for an unknown function, a missing marker or bad base64.
std::optional<QByteArray> DtlsIdentity::digest(const QByteArray& pem, const QString& hash) {
    const auto algorithm = algorithmOf(hash);
    if (!algorithm) return std::nullopt;
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    const qsizetype from = pem.indexOf(begin);
    const qsizetype to = from < 0 ? -1 : pem.indexOf(end, from + begin.size());
    if (to < 0) return std::nullopt;
    // The begin marker has 27 characters: with it at 0 and the end marker at 827, the body is the
    // 800 characters from 27.
    QByteArray base64 = pem.mid(from + begin.size(), to - from - begin.size());
    // The strict decoding below stops at any character outside the alphabet, line breaks included.
    base64.replace('\r', "").replace('\n', "").replace(' ', "").replace('\t', "");
    const auto der = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (der.decodingStatus != QByteArray::Base64DecodingStatus::Ok || der.decoded.isEmpty()) return std::nullopt;
    return QCryptographicHash::hash(der.decoded, *algorithm);
}

// One match is enough, each fingerprint being compared under its own hash function.
bool DtlsIdentity::matches(const QByteArray& pem, const std::vector<Fingerprint>& expected) {
    for (const Fingerprint& fingerprint : expected) {
        if (const auto got = digest(pem, fingerprint.hash); got && *got == fingerprint.bytes) return true;
    }
    return false;
}

// May be called again for a new description: the same Guard stays in place with its list and
// handler replaced, so existing hooks follow the new values.
void DtlsIdentity::expect(GstElement* webrtcbin, const QString& remoteSdp, std::function<void()> onMismatch) {
    if (!webrtcbin) return;
    auto* held = static_cast<GuardRef*>(g_object_get_data(G_OBJECT(webrtcbin), kGuardKey));
    if (!held) {
        held = new GuardRef(std::make_shared<Guard>());
        g_object_set_data_full(G_OBJECT(webrtcbin), kGuardKey, held, releaseGuard);
        g_signal_connect_data(webrtcbin, "deep-element-added", G_CALLBACK(onDeepElementAdded), new GuardRef(*held),
                              releaseGuardClosure, GConnectFlags(0));
    }
    const GuardRef guard = *held;
    {
        // List and handler change under one lock, so a concurrent check() can't pair the old list
        // with the new handler.
        std::lock_guard lock(guard->mutex);
        guard->expected = fingerprintsOf(remoteSdp);
        guard->onMismatch = std::move(onMismatch);
    }
    // The bundled transport exists once the offer is in place, well before any handshake begins.
    watchAll(GST_BIN(webrtcbin), guard);
}

}  // namespace korvalen::webrtc
