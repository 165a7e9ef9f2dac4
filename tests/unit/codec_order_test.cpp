// The receive codec order: every H.264 entry first, nothing removed.
#include "webrtc/codec_order.h"

#include <gtest/gtest.h>

using namespace korvalen::webrtc;

namespace {

RTCRtpCodecCapability codec(const char* mime, const char* fmtp = "") {
    return RTCRtpCodecCapability{QString::fromUtf8(mime), 90000, std::nullopt, QString::fromUtf8(fmtp)};
}

// Joins type and fmtp line with a space, or gives the type alone when the fmtp line is empty, so
// two H.264 entries with different profiles stay distinct.
std::vector<std::string> names(const std::vector<RTCRtpCodecCapability>& codecs) {
    std::vector<std::string> out;
    for (const auto& c : codecs) out.push_back((c.mimeType + (c.sdpFmtpLine.isEmpty() ? "" : " " + c.sdpFmtpLine)).toStdString());
    return out;
}

}  // namespace

TEST(CodecOrder, PutsEveryH264EntryFirstAndKeepsTheRest) {
    struct Case {
        std::vector<RTCRtpCodecCapability> input;
        std::vector<std::string> expected;
    };
    // In the first case the inputs at positions 2 and 4 move to the front in their own order,
    // despite the different letter case, and VP8, VP9 and rtx follow in theirs.
    const Case cases[] = {
        {{codec("video/VP8"), codec("video/H264", "profile-level-id=42e01f"), codec("video/VP9"),
          codec("video/h264", "profile-level-id=640c1f"), codec("video/rtx")},
         {"video/H264 profile-level-id=42e01f", "video/h264 profile-level-id=640c1f", "video/VP8", "video/VP9", "video/rtx"}},
        {{codec("video/H264X"), codec("video/ulpfec"), codec("video/red")}, {"video/H264X", "video/ulpfec", "video/red"}},
        {{}, {}},
    };
    // Comparing whole lists makes a lost, repeated or misplaced entry fail.
    for (const Case& c : cases) EXPECT_EQ(names(sortH264First(c.input)), c.expected);
}
