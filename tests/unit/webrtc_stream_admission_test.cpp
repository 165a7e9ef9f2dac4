// Which of the peer's streams the receive path takes in, and which H.264 payloads reach the
// depayloader: the rules alone (the hostile agent's floods are in tests/e2e/hostile_media_test.cpp).
#include "webrtc/h264_units.h"
#include "webrtc/stream_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using korvalen::webrtc::H264Units;
using korvalen::webrtc::StreamAdmission;

TEST(StreamAdmission, NamedStreamsOnlyElseTheFirstOfEachPayloadTypeUpToFour) {
    struct Packet {
        uint32_t ssrc;
        uint8_t payloadType;
        bool taken;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> named;
        std::vector<Packet> packets;
    };
    const std::vector<Case> cases = {
        {"named: those only, whatever comes first", {20, 21},
         {{99, 96, false}, {20, 96, true}, {21, 97, true}, {22, 96, false}, {20, 98, true}}},
        {"none named: the first of each payload type", {},
         {{10, 96, true}, {11, 96, false}, {12, 97, true}, {10, 96, true}, {12, 97, true}, {13, 97, false}}},
        {"none named: a stream taken in may change its payload type", {}, {{10, 96, true}, {10, 98, true}, {11, 98, false}}},
        {"none named: at most four streams", {},
         {{1, 96, true}, {2, 97, true}, {3, 98, true}, {4, 99, true}, {5, 100, false}, {6, 101, false}, {4, 99, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamAdmission admission;
        admission.expect(c.named);
        uint64_t refused = 0;
        for (const Packet& p : c.packets) {
            EXPECT_EQ(admission.mayDecrypt(p.ssrc, p.payloadType), p.taken) << p.ssrc << "/" << int(p.payloadType);
            EXPECT_EQ(admission.admit(p.ssrc, p.payloadType), p.taken) << p.ssrc << "/" << int(p.payloadType);
            refused += p.taken ? 0 : 1;
        }
        EXPECT_EQ(admission.refused(), refused);
    }
}

TEST(StreamAdmission, NamedInReadsEachSsrcLineOnceAndAtMostEight) {
    EXPECT_EQ(StreamAdmission::namedIn("v=0\r\na=ssrc:1 cname:x\r\na=ssrc:1 msid:a b\r\na=ssrc-group:FID 1 2\r\n"
                                       "a=ssrc:2 cname:x\r\na=ssrc:4294967295 cname:y\r\n"),
              (std::vector<uint32_t>{1, 2, 4294967295u}));
    // Not numbers, past 32 bits, glued to other text: not streams.
    EXPECT_TRUE(StreamAdmission::namedIn("a=ssrc:x cname:a\na=ssrc:4294967296 cname:b\na=ssrc:12abc\na=ssrc:\n").empty());
    std::string many;
    for (int i = 0; i < 20; ++i) many += "a=ssrc:" + std::to_string(100 + i) + " cname:c\r\n";
    EXPECT_EQ(StreamAdmission::namedIn(many).size(), StreamAdmission::kMaxNamed);
}

TEST(H264Units, OnlyPayloadsOfUnitsAPictureNeedsReachTheDepayloader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool used;
    };
    const std::vector<Case> cases = {
        {"IDR slice", {0x65, 0x88}, true},
        {"predicted slice", {0x41, 0x9a}, true},
        {"SPS", {0x67, 0x42}, true},
        {"PPS", {0x68, 0xce}, true},
        {"subset SPS", {0x6f, 0x76}, false},
        {"prefix unit", {0x6e, 0x40}, false},
        {"slice extension", {0x74, 0x40}, false},
        {"SEI", {0x06, 0x05}, false},
        {"forbidden bit", {0xe5, 0x88}, false},
        {"empty", {}, false},
        {"STAP-A of SPS and PPS", {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}, true},
        {"STAP-A whose size runs past the end", {0x18, 0x00, 0x05, 0x67, 0x42}, false},
        {"STAP-A with an empty unit", {0x18, 0x00, 0x00}, false},
        {"STAP-A with nothing in it", {0x18}, false},
        {"FU-A start of an IDR slice", {0x7c, 0x85, 0x88}, true},
        {"FU-A end of an IDR slice", {0x7c, 0x45, 0x88}, true},
        {"FU-A of a subset SPS", {0x7c, 0x8f, 0x00}, false},
        {"FU-A with start and end", {0x7c, 0xc5, 0x88}, false},
        {"FU-A without a payload", {0x7c, 0x85}, false},
        {"STAP-B", {0x19, 0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, false},
        {"FU-B", {0x7d, 0x85, 0x00, 0x00, 0x88}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(H264Units::payloadUsed(c.payload.data(), c.payload.size()), c.used) << c.name;
}
