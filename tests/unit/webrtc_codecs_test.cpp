// What the installed GStreamer can receive, and how codec preferences become webrtcbin caps.
#include "support/async.h"

#include "webrtc/codecs.h"
#include "webrtc/rtp_transceiver.h"

#include <gtest/gtest.h>

#include <set>

using namespace korvalen::webrtc;

namespace {

TEST(WebRtcCodecs, VideoCapabilitiesListEveryDecodableCodecAndTheRepairCodecs) {
    const auto codecs = RTCRtpReceiver::getCapabilities(QStringLiteral("video")).codecs;
    std::set<std::pair<QString, QString>> h264;
    std::set<QString> mimes;
    for (const auto& codec : codecs) {
        mimes.insert(codec.mimeType);
        EXPECT_EQ(codec.clockRate, 90000) << codec.mimeType.toStdString();
        if (codec.mimeType == QLatin1String("video/H264")) {
            const QString fmtp = codec.sdpFmtpLine;
            h264.insert({fmtp.section(QStringLiteral("profile-level-id="), 1).left(6),
                         fmtp.section(QStringLiteral("packetization-mode="), 1).left(1)});
        }
    }
    for (const char* profile : {"42e01f", "42001f", "4d001f", "640c1f"})
        for (const char* mode : {"0", "1"})
            EXPECT_TRUE(h264.count({QString::fromLatin1(profile), QString::fromLatin1(mode)})) << profile << " mode " << mode;
    for (const char* mime : {"video/VP8", "video/VP9", "video/rtx", "video/red", "video/ulpfec"})
        EXPECT_TRUE(mimes.count(QString::fromLatin1(mime))) << mime;
}

TEST(WebRtcCodecs, PreferencesBecomeCapsInOrderWithPayloadTypesAndRetransmission) {
    const std::vector<RTCRtpCodecCapability> preferences = {
        {QStringLiteral("video/H264"), 90000, {}, QStringLiteral("packetization-mode=1;profile-level-id=42e01f")},
        {QStringLiteral("video/VP8"), 90000, {}, {}},
        {QStringLiteral("video/rtx"), 90000, {}, {}},
    };
    const auto caps = Codecs::toCaps(QStringLiteral("video"), preferences);
    // Two codecs and a retransmission payload for the second (webrtcbin adds the first one's).
    ASSERT_EQ(gst_caps_get_size(caps.caps), 3u);
    const GstStructure* first = gst_caps_get_structure(caps.caps, 0);
    EXPECT_STREQ(gst_structure_get_string(first, "encoding-name"), "H264");
    EXPECT_STREQ(gst_structure_get_string(first, "profile-level-id"), "42e01f");
    int payload = 0;
    EXPECT_TRUE(gst_structure_get_int(first, "payload", &payload));
    EXPECT_EQ(payload, 96);
    EXPECT_TRUE(gst_structure_has_field(first, "extmap-3"));
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps.caps, 1), "encoding-name"), "VP8");
    const GstStructure* rtx = gst_caps_get_structure(caps.caps, 2);
    EXPECT_STREQ(gst_structure_get_string(rtx, "encoding-name"), "RTX");
    EXPECT_STREQ(gst_structure_get_string(rtx, "apt"), "97");
    EXPECT_TRUE(caps.retransmission);
    gst_caps_unref(caps.caps);
}

TEST(WebRtcCodecs, UnusablePreferencesAreRefused) {
    const std::vector<std::vector<RTCRtpCodecCapability>> bad = {
        {},                                                    // nothing
        {{QStringLiteral("video/rtx"), 90000, {}, {}}},        // no media codec
        {{QStringLiteral("audio/opus"), 48000, 2, {}}},        // other kind
        {{QStringLiteral("video/H264"), 0, {}, {}}},           // no clock rate
        {{QStringLiteral("nonsense"), 90000, {}, {}}},
    };
    for (const auto& list : bad) EXPECT_THROW(Codecs::toCaps(QStringLiteral("video"), list), RTCError);
}

}  // namespace
