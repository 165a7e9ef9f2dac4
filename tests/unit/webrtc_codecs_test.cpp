// What the installed GStreamer can receive, and how codec preferences become webrtcbin caps.
#include "support/async.h"

#include "webrtc/codec_order.h"
#include "webrtc/codecs.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_transceiver.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <map>
#include <memory>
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
    // Where webrtcbin derives retransmission for the first codec only, one of ours for the second;
    // elsewhere none of ours (webrtcbin derives one for each).
    for (const bool firstOnly : {true, false}) {
        const auto caps = Codecs::toCaps(QStringLiteral("video"), preferences, firstOnly);
        ASSERT_EQ(gst_caps_get_size(caps.caps), firstOnly ? 3u : 2u);
        const GstStructure* first = gst_caps_get_structure(caps.caps, 0);
        EXPECT_STREQ(gst_structure_get_string(first, "encoding-name"), "H264");
        EXPECT_STREQ(gst_structure_get_string(first, "profile-level-id"), "42e01f");
        int payload = 0;
        EXPECT_TRUE(gst_structure_get_int(first, "payload", &payload));
        EXPECT_EQ(payload, 96);
        EXPECT_TRUE(gst_structure_has_field(first, "extmap-3"));
        EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps.caps, 1), "encoding-name"), "VP8");
        if (firstOnly) {
            const GstStructure* rtx = gst_caps_get_structure(caps.caps, 2);
            EXPECT_STREQ(gst_structure_get_string(rtx, "encoding-name"), "RTX");
            EXPECT_STREQ(gst_structure_get_string(rtx, "apt"), "97");
        }
        EXPECT_TRUE(caps.retransmission);
        gst_caps_unref(caps.caps);
    }
}

// Forward error correction stays on unless webrtcbin's payloads for it, derived for each codec,
// would leave a codec of the list without a retransmission payload (32 dynamic ones, 5 a codec).
TEST(WebRtcCodecs, ForwardErrorCorrectionOnlyWhereEveryCodecKeepsItsRetransmission) {
    auto list = [](int media, bool fec) {
        std::vector<RTCRtpCodecCapability> codecs;
        for (int i = 0; i < media; ++i)
            codecs.push_back({QStringLiteral("video/H264"), 90000, {}, QStringLiteral("profile-level-id=42e0%1").arg(i, 2, 10, QLatin1Char('0'))});
        codecs.push_back({QStringLiteral("video/rtx"), 90000, {}, {}});
        if (fec) {
            codecs.push_back({QStringLiteral("video/red"), 90000, {}, {}});
            codecs.push_back({QStringLiteral("video/ulpfec"), 90000, {}, {}});
        }
        return codecs;
    };
    const struct {
        int media;
        bool asked, firstCodecOnly, fec;
    } cases[] = {
        {12, true, true, true},    // red, ulpfec and red's rtx once: 12 + 12 + 3 payloads
        {12, true, false, false},  // 60 payloads with FEC for each codec
        {7, true, false, false},   // 35
        {6, true, false, true},    // 30
        {1, true, false, true},
        {12, false, true, false},  // not asked for
        {2, false, false, false},
    };
    for (const auto& c : cases) {
        const auto caps = Codecs::toCaps(QStringLiteral("video"), list(c.media, c.asked), c.firstCodecOnly);
        EXPECT_EQ(caps.fec, c.fec) << c.media << " codecs, first codec only " << c.firstCodecOnly;
        EXPECT_TRUE(caps.retransmission);
        gst_caps_unref(caps.caps);
    }
}

// The rule against the running GStreamer: the offer has exactly one retransmission payload for each
// video codec, whichever of the two cases its webrtcbin is, with the transceiver's default codecs
// and with every decodable one, H.264 first, as a session asks for them (FEC included).
class WebRtcCodecsOffer : public testing::TestWithParam<bool> {};

TEST_P(WebRtcCodecsOffer, RepairsEveryVideoCodecOnce) {
    std::unique_ptr<RTCPeerConnection> pc(RTCPeerConnection::create({}));
    RTCRtpTransceiver* transceiver =
        pc->addTransceiver(QStringLiteral("video"), RTCRtpTransceiverInit{RTCRtpTransceiverDirection::RecvOnly});
    if (GetParam()) preferH264(transceiver);
    const QString sdp = korvalen::test::await(pc->createOffer()).sdp;
    const QString video = sdp.section(QStringLiteral("m=video"), 1).section(QStringLiteral("\r\nm="), 0, 0);
    std::map<QString, int> repairs;  // media payload -> RTX payloads naming it
    std::vector<QString> media;
    static const QRegularExpression rtpmap(QStringLiteral(R"(a=rtpmap:(\d+) ([^/]+)/)"));
    for (auto it = rtpmap.globalMatch(video); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(2).compare(QLatin1String("rtx"), Qt::CaseInsensitive) != 0) media.push_back(match.captured(1));
    }
    static const QRegularExpression apt(QStringLiteral(R"(a=fmtp:\d+ apt=(\d+))"));
    for (auto it = apt.globalMatch(video); it.hasNext();) ++repairs[it.next().captured(1)];
    ASSERT_GE(media.size(), 2u) << video.toStdString();
    for (const QString& payload : media) {
        if (sdp.contains(QStringLiteral("a=rtpmap:%1 red/").arg(payload)) || sdp.contains(QStringLiteral("a=rtpmap:%1 ulpfec/").arg(payload))) continue;
        EXPECT_EQ(repairs[payload], 1) << "payload " << payload.toStdString() << "\n" << video.toStdString();
    }
    if (GetParam()) EXPECT_TRUE(video.contains(QLatin1String("a=rtpmap:96 H264/"))) << video.toStdString();
}

INSTANTIATE_TEST_SUITE_P(DefaultAndEveryCodec, WebRtcCodecsOffer, testing::Bool());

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
