// The rules that decide where a workaround for a GStreamer fault applies: by the plugin's version,
// and by what a statistics report shows of the candidate types.
#include "webrtc/engine_faults.h"
#include "webrtc/engine_impl.h"

#include <gtest/gtest.h>

using namespace korvalen::webrtc;

TEST(EngineFaults, VersionsDecideTheRetransmissionRule) {
    struct Row {
        const char* version;
        bool firstOnly;
    };
    for (const Row& row : {Row{"1.22.0", true}, Row{"1.24.12", true}, Row{"1.26.2", false}, Row{"1.28.0", false}})
        EXPECT_EQ(EngineFaults::rtxForFirstCodecOnly(EngineFaults::parse(QString::fromLatin1(row.version))), row.firstOnly)
            << row.version;
    for (const char* unreadable : {"", "1", "1.x", "x.22"}) EXPECT_EQ(EngineFaults::parse(QString::fromLatin1(unreadable)).major, 0);
    EXPECT_EQ(EngineFaults::running().major, 1);
}

// Candidates named by the pair: swapped types (1.22) are put right, right ones (1.26) are left, as
// is a candidate no pair names.
TEST(EngineFaults, CandidateTypesFollowTheirPairOnlyWhereTheEngineSwappedThem) {
    auto report = [](const char* localType, const char* remoteType) {
        return RTCStatsReport{
            {QStringLiteral("pair"), QStringLiteral("candidate-pair"), 0, Json{{"localCandidateId", "L"}, {"remoteCandidateId", "R"}}},
            {QStringLiteral("L"), QString::fromLatin1(localType), 0, Json::object()},
            {QStringLiteral("R"), QString::fromLatin1(remoteType), 0, Json::object()},
            {QStringLiteral("other"), QStringLiteral("remote-candidate"), 0, Json::object()},
        };
    };
    struct Row {
        const char* local;
        const char* remote;
    };
    for (const Row& row : {Row{"remote-candidate", "local-candidate"}, Row{"local-candidate", "remote-candidate"}}) {
        RTCStatsReport stats = report(row.local, row.remote);
        Stats::nameCandidates(stats);
        EXPECT_EQ(stats[1].type, "local-candidate") << row.local;
        EXPECT_EQ(stats[2].type, "remote-candidate") << row.local;
        EXPECT_EQ(stats[3].type, "remote-candidate") << row.local;
    }
    // A pair naming a candidate of another kind of object is not read as a swap.
    RTCStatsReport odd = report("transport", "remote-candidate");
    Stats::nameCandidates(odd);
    EXPECT_EQ(odd[1].type, "transport");
}
