/*
 * Puts the transceiver interface over the GStreamer object held in Impl: kind and direction are
 * read from Impl's own fields, while the mid and the codec preferences go through GObject
 * properties.
 */
#include "webrtc/rtp_transceiver.h"

#include "webrtc/codecs.h"
#include "webrtc/engine_impl.h"
#include "webrtc/webrtc_plugin.h"

namespace korvalen::webrtc {

RTCRtpTransceiver::RTCRtpTransceiver(Impl* impl, QObject* parent) : QObject(parent), _impl(impl) {}
// Impl is owned from construction on, so it must come from new and have no other owner.
RTCRtpTransceiver::~RTCRtpTransceiver() { delete _impl; }

QString RTCRtpTransceiver::kind() const { return _impl->kind; }

std::optional<QString> RTCRtpTransceiver::mid() const {
    gchar* mid = nullptr;
    // g_object_get hands over a copy of the string, hence the g_free below.
    g_object_get(_impl->transceiver, "mid", &mid, nullptr);
    if (!mid) return std::nullopt;
    QString result = QString::fromUtf8(mid);
    g_free(mid);
    return result;
}

RTCRtpTransceiverDirection RTCRtpTransceiver::direction() const { return _impl->direction; }

void RTCRtpTransceiver::setCodecPreferences(const std::vector<RTCRtpCodecCapability>& codecs) {
    // Converted before any property is set, so a throw here leaves the transceiver as it was.
    const auto preferences = Codecs::toCaps(_impl->kind, codecs);
    g_object_set(_impl->transceiver, "codec-preferences", preferences.caps, nullptr);
    gst_caps_unref(preferences.caps);
    // Retransmission stays on whatever the list says (the BUNDLE workaround needs it on every
    // transceiver); red/ulpfec in the list turn on forward error correction.
    g_object_set(_impl->transceiver, "do-nack", TRUE, nullptr);
    if (preferences.fec) gst_util_set_object_arg(G_OBJECT(_impl->transceiver), "fec-type", "ulp-red");
}

RTCRtpCapabilities RTCRtpReceiver::getCapabilities(const QString& kind) {
    WebRtcPlugin::ensureInitialized();
    return Codecs::receiveCapabilities(kind);
}

}  // namespace korvalen::webrtc
