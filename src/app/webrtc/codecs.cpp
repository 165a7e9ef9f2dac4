#include "webrtc/codecs.h"

#include <QStringList>

#include <memory>
#include <string>

namespace korvalen::webrtc {

namespace {

constexpr const char* kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr int kTransportCcId = 3;
constexpr guint kDynamicPayloadTypes = 32;  // 96-127

bool haveAll(std::initializer_list<const char*> factories) {
    for (const char* name : factories) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory) return false;
        gst_object_unref(factory);
    }
    return true;
}

bool haveAny(std::initializer_list<const char*> factories) {
    for (const char* name : factories)
        if (haveAll({name})) return true;
    return false;
}

QString encodingOf(const RTCRtpCodecCapability& codec) {
    const QString mime = codec.mimeType;
    const int slash = mime.indexOf(QLatin1Char('/'));
    return (slash < 0 ? mime : mime.mid(slash + 1)).toUpper();
}

}  // namespace

RTCRtpCapabilities Codecs::receiveCapabilities(const QString& kind) {
    RTCRtpCapabilities capabilities;
    auto add = [&](const char* mime, int clockRate, std::optional<int> channels, QString fmtp) {
        capabilities.codecs.push_back({QString::fromLatin1(mime), clockRate, channels, std::move(fmtp)});
    };
    if (kind == QLatin1String("video")) {
        if (haveAll({"rtpvp8depay"}) && haveAny({"vp8dec", "avdec_vp8"})) add("video/VP8", 90000, {}, {});
        if (haveAll({"rtpvp9depay", "vp9parse"}) && haveAny({"vp9dec", "avdec_vp9"})) add("video/VP9", 90000, {}, QStringLiteral("profile-id=0"));
        if (haveAll({"rtph264depay", "h264parse"}) && haveAny({"avdec_h264", "vah264dec", "vaapih264dec", "vtdec"})) {
            for (const char* profile : {"42e01f", "42001f", "4d001f", "640c1f", "64001f"})
                for (int mode : {1, 0})
                    add("video/H264", 90000, {},
                        QStringLiteral("level-asymmetry-allowed=1;packetization-mode=%1;profile-level-id=%2")
                            .arg(mode)
                            .arg(QLatin1String(profile)));
        }
        if (haveAll({"rtpav1depay"}) && haveAny({"av1dec", "dav1ddec"})) add("video/AV1", 90000, {}, {});
        if (haveAll({"rtprtxreceive"})) add("video/rtx", 90000, {}, {});
        if (haveAll({"rtpreddec"})) add("video/red", 90000, {}, {});
        if (haveAll({"rtpulpfecdec"})) add("video/ulpfec", 90000, {}, {});
    } else if (kind == QLatin1String("audio")) {
        if (haveAll({"rtpopusdepay", "opusdec"})) add("audio/opus", 48000, 2, QStringLiteral("minptime=10;useinbandfec=1"));
        if (haveAll({"rtppcmudepay", "mulawdec"})) add("audio/PCMU", 8000, {}, {});
        if (haveAll({"rtppcmadepay", "alawdec"})) add("audio/PCMA", 8000, {}, {});
    }
    return capabilities;
}

bool Codecs::isMediaCodec(const RTCRtpCodecCapability& codec) {
    const QString encoding = encodingOf(codec);
    return encoding != QLatin1String("RTX") && encoding != QLatin1String("RED") && encoding != QLatin1String("ULPFEC");
}

namespace {

// One media codec's caps structure at payloadType; throws RTCError on a codec the engine cannot name.
GstStructure* codecStructure(const RTCRtpCodecCapability& codec, const QString& encoding, bool video, int payloadType) {
    if (encoding.isEmpty() || codec.clockRate <= 0) throw RTCError("unknown codec " + codec.mimeType.toStdString());
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio",
                                        "encoding-name", G_TYPE_STRING, encoding.toUtf8().constData(), "clock-rate",
                                        G_TYPE_INT, codec.clockRate, "payload", G_TYPE_INT, payloadType, nullptr);
    if (codec.channels && *codec.channels > 1)
        gst_structure_set(s, "encoding-params", G_TYPE_STRING, QByteArray::number(*codec.channels).constData(), nullptr);
    for (const QString& parameter : codec.sdpFmtpLine.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int equals = parameter.indexOf(QLatin1Char('='));
        if (equals <= 0) continue;
        gst_structure_set(s, parameter.left(equals).trimmed().toUtf8().constData(), G_TYPE_STRING,
                          parameter.mid(equals + 1).trimmed().toUtf8().constData(), nullptr);
    }
    if (video) {
        gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                          "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
        // Without the extmap line no transport-wide feedback is ever sent and a congestion-controlled
        // sender never ramps up. One id for the whole BUNDLE group.
        const std::string key = "extmap-" + std::to_string(kTransportCcId);
        gst_structure_set(s, key.c_str(), G_TYPE_STRING, kTransportCcUri, nullptr);
    }
    return s;
}

// Only where webrtcbin derives a retransmission payload ("rtx") for the first codec alone
// (EngineFaults; 1.22.0 does, 1.26.2 derives one for each): whichever other codec the answerer
// picks needs its own, or a lost packet can only be repaired by a key frame. So ours start at
// the second codec: one of ours for the first as well made two for it, and both browser agents
// dropped the second.
void addOwnRetransmissions(GstCaps* caps, int payloadType) {
    const guint media = gst_caps_get_size(caps);
    for (guint i = 1; i < media; ++i) {
        int apt = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, i), "payload", &apt);
        gst_caps_append_structure(
            caps, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                    "RTX", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payloadType++, "apt",
                                    G_TYPE_STRING, QByteArray::number(apt).constData(), nullptr));
    }
}

// Forward error correction only where its payloads leave one retransmission payload for every
// codec. webrtcbin picks its payloads from the 32 dynamic ones (96-127) after the codecs' own:
// where it derives them for the first codec only (1.22.0) that is red, ulpfec and red's rtx once;
// 1.26.2 derives red, ulpfec, rtx and red's rtx for each codec (rtx always: do-nack is on on
// every transceiver), 5 payloads a codec with its own, and ran out after 4 of 12 codecs, leaving
// the others no rtx. Retransmission repairs a loss on every codec, FEC only where the sender adds
// it, so a list of more than 6 codecs goes without FEC there.
bool fecLeavesRetransmission(guint codecs) {
    constexpr guint kPayloadsPerCodec = 5;
    return codecs * kPayloadsPerCodec <= kDynamicPayloadTypes;
}

}  // namespace

Codecs::Preferences Codecs::toCaps(const QString& kind, const std::vector<RTCRtpCodecCapability>& codecs,
                                   bool rtxForFirstCodecOnly) {
    const bool video = kind == QLatin1String("video");
    Preferences preferences;
    const std::unique_ptr<GstCaps, void (*)(GstCaps*)> caps(gst_caps_new_empty(), [](GstCaps* c) { gst_caps_unref(c); });
    int payloadType = video ? 96 : 111;
    for (const auto& codec : codecs) {
        if (!codec.mimeType.startsWith(kind + QLatin1Char('/'), Qt::CaseInsensitive))
            throw RTCError("codec " + codec.mimeType.toStdString() + " is not of kind " + kind.toStdString());
        const QString encoding = encodingOf(codec);
        if (encoding == QLatin1String("RTX"))
            preferences.retransmission = true;
        else if (encoding == QLatin1String("RED") || encoding == QLatin1String("ULPFEC"))
            preferences.fec = true;
        else
            gst_caps_append_structure(caps.get(), codecStructure(codec, encoding, video, payloadType++));
    }
    if (preferences.retransmission && video && rtxForFirstCodecOnly) addOwnRetransmissions(caps.get(), payloadType);
    if (preferences.fec && video && !rtxForFirstCodecOnly)
        preferences.fec = fecLeavesRetransmission(gst_caps_get_size(caps.get()));
    if (gst_caps_is_empty(caps.get())) throw RTCError("no media codec in the preferences");
    preferences.caps = gst_caps_ref(caps.get());
    return preferences;
}

}  // namespace korvalen::webrtc
