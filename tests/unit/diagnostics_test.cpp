// The two condensations of a statistics report (the latency record and the self-test capture),
// the capture delta, and the exact encodings of the record and of the result file.
#include "models/secret_mask.h"
#include "platform/clock.h"
#include "services/latency_record.h"
#include "services/selftest.h"
#include "services/stats_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>

using namespace korvalen;
using webrtc::RTCStats;
using webrtc::RTCStatsReport;

namespace {

// The values come in as JSON text, so a figure keeps the type it was written with: 2 is an
// integer, 8.0 a real and "30" a string. The tests below depend on that, because the two
// condensers treat these types differently.
RTCStats stat(const char* id, const char* type, const char* values) {
    return RTCStats{QString::fromUtf8(id), QString::fromUtf8(type), 0, Json::parse(values)};
}

// The figures are chosen so that the derived values come out round: a jitter of 0.0123 s gives
// 12.3 ms, 12.0 s of buffer delay over 400 emitted frames gives 30 ms, and 1.5 s of decoding over
// 300 frames gives 5 ms. The codecId points at h264Codec, so changing either id removes the codec
// from the capture's expected text.
const RTCStats inboundVideo = stat("IV", "inbound-rtp",
                                   R"({"kind":"video","framesPerSecond":60,"framesDecoded":300,"framesDropped":2,)"
                                   R"("freezeCount":0,"nackCount":1,"pliCount":1,"jitter":0.0123,)"
                                   R"("jitterBufferDelay":12.0,"jitterBufferEmittedCount":400,)"
                                   R"("jitterBufferTargetDelay":8.0,"jitterBufferMinimumDelay":4.0,)"
                                   R"("totalDecodeTime":1.5,"frameWidth":1280,"frameHeight":720,"codecId":"C1",)"
                                   R"("framesReceived":301,"packetsLost":0,"packetsReceived":900,"bytesReceived":1000000,)"
                                   R"("decoderImplementation":"avdec_h264"})");
const RTCStats succeededPair = stat("P1", "candidate-pair",
                                    R"({"state":"succeeded","currentRoundTripTime":0.0125,"availableOutgoingBitrate":1500,)"
                                    R"("availableIncomingBitrate":2400000,"localCandidateId":"L1","remoteCandidateId":"R1"})");
// It has no networkType on purpose: the latency record must still write the member, as null.
const RTCStats localCandidate = stat("L1", "local-candidate",
                                     R"({"candidateType":"host","address":"127.0.0.1","port":50000})");
// Unlike the local candidate it carries a networkType, so the pair of them covers both forms of
// network_type in the record.
const RTCStats remoteCandidate = stat("R1", "remote-candidate",
                                      R"({"candidateType":"srflx","address":"127.0.0.2","port":40000,"networkType":"lo"})");
// Reached through the codecId "C1" of inboundVideo; the capture takes its mimeType as the codec
// and leaves clockRate out.
const RTCStats h264Codec = stat("C1", "codec", R"({"mimeType":"video/H264","clockRate":90000})");

}  // namespace

// Each report is condensed alone and compared as dumped text, so the order of the members and the
// difference between 0 and 0.0 are part of what is checked. Pair figures are whole numbers,
// inbound video figures are reals, and the count of video reports closes the object even when
// nothing else was found.
TEST(LatencySummary, CondensesEachKindOfObjectByItsRules) {
    struct Case {
        const char* name;
        RTCStatsReport report;
        const char* expected;
    };
    // Some cases need tracing. A round trip of "0.0005" is 0.5 ms and must give 1, where rounding
    // half to even would give 0. With two video objects the later one replaces every figure: the
    // first one's width of 640 becomes 0.0, because the second has none. With a transport, the
    // figures and the candidates may come from different pairs: X supplies the state since it
    // succeeded, while P1, though only waiting, names the candidates. X's own localCandidateId is
    // then ignored.
    const Case cases[] = {
        {"nothing to report", {stat("T", "transport", "{}")}, R"({"inbound_video_reports":0})"},
        {"inbound video figures",
         {stat("A", "inbound-rtp", R"({"kind":"video","jitter":0.0123,"jitterBufferDelay":12.0,"jitterBufferEmittedCount":400})")},
         R"({"fps_reported":0.0,"framesDecoded":0.0,"framesDropped":0.0,"freezeCount":0.0,"nackCount":0.0,)"
         R"("pliCount":0.0,"jitter_ms":12.3,"jitter_buffer_ms":30.0,"jitter_buffer_target_ms":0.0,)"
         R"("jitter_buffer_minimum_ms":0.0,"decode_ms_per_frame":0.0,"frame_width":0.0,"frame_height":0.0,)"
         R"("inbound_video_reports":1})"},
        {"text figures are parsed, other kinds count as 0",
         {stat("A", "inbound-rtp", R"({"kind":"video","framesPerSecond":"30","frameWidth":"abc","frameHeight":true,)"
                                   R"("pliCount":null,"totalDecodeTime":" 0.5","framesDecoded":100})")},
         R"({"fps_reported":30.0,"framesDecoded":100.0,"framesDropped":0.0,"freezeCount":0.0,"nackCount":0.0,)"
         R"("pliCount":0.0,"jitter_ms":0.0,"jitter_buffer_ms":0.0,"jitter_buffer_target_ms":0.0,)"
         R"("jitter_buffer_minimum_ms":0.0,"decode_ms_per_frame":5.0,"frame_width":0.0,"frame_height":0.0,)"
         R"("inbound_video_reports":1})"},
        {"audio and a kind given only as mediaType do not count",
         {stat("A", "inbound-rtp", R"({"kind":"audio","jitter":1})"),
          stat("B", "inbound-rtp", R"({"mediaType":"video","jitter":1})")},
         R"({"inbound_video_reports":0})"},
        {"a succeeded pair, rounded half away from zero",
         {succeededPair},
         R"({"candidate_pair_state":"succeeded","rtt_ms":13,"available_outgoing_kbps":2,)"
         R"("available_incoming_kbps":2400,"selected":false,"inbound_video_reports":0})"},
        {"pairs that do not count",
         {stat("P", "candidate-pair", R"({"state":"in-progress","selected":"true","currentRoundTripTime":1})"),
          stat("Q", "candidate-pair", R"({"selected":1})")},
         R"({"inbound_video_reports":0})"},
        {"a selected pair without a state",
         {stat("P", "candidate-pair", R"({"selected":true,"currentRoundTripTime":"0.0005"})")},
         R"({"candidate_pair_state":null,"rtt_ms":1,"available_outgoing_kbps":0,"available_incoming_kbps":0,)"
         R"("selected":true,"inbound_video_reports":0})"},
        {"groups in the order of their first object, the last object's figures in place",
         {stat("P", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.002})"),
          stat("A", "inbound-rtp", R"({"kind":"video","framesPerSecond":30,"frameWidth":640})"),
          stat("Q", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.004})"),
          stat("B", "inbound-rtp", R"({"kind":"video","framesPerSecond":60})")},
         R"({"candidate_pair_state":"succeeded","rtt_ms":4,"available_outgoing_kbps":0,"available_incoming_kbps":0,)"
         R"("selected":false,"fps_reported":60.0,"framesDecoded":0.0,"framesDropped":0.0,"freezeCount":0.0,)"
         R"("nackCount":0.0,"pliCount":0.0,"jitter_ms":0.0,"jitter_buffer_ms":0.0,"jitter_buffer_target_ms":0.0,)"
         R"("jitter_buffer_minimum_ms":0.0,"decode_ms_per_frame":0.0,"frame_width":0.0,"frame_height":0.0,)"
         R"("inbound_video_reports":2})"},
        {"the transport's pair names the selected candidates",
         {localCandidate, remoteCandidate, stat("X", "candidate-pair", R"({"state":"succeeded","localCandidateId":"R1"})"),
          stat("P1", "candidate-pair", R"({"state":"waiting","localCandidateId":"L1","remoteCandidateId":"R1"})"),
          stat("T", "transport", R"({"selectedCandidatePairId":"P1"})")},
         R"({"candidate_pair_state":"succeeded","rtt_ms":0,"available_outgoing_kbps":0,"available_incoming_kbps":0,)"
         R"("selected":false,"selected_candidates":{)"
         R"("local":{"type":"local-candidate","candidate_type":"host","address":"127.0.0.1","port":50000,"network_type":null},)"
         R"("remote":{"type":"remote-candidate","candidate_type":"srflx","address":"127.0.0.2","port":40000,"network_type":"lo"}},)"
         R"("inbound_video_reports":0})"},
        {"the last counting pair names them when no transport does, unknown ends left out",
         {stat("P", "candidate-pair", R"({"state":"succeeded","localCandidateId":"L1","remoteCandidateId":"gone"})"),
          localCandidate},
         R"({"candidate_pair_state":"succeeded","rtt_ms":0,"available_outgoing_kbps":0,"available_incoming_kbps":0,)"
         R"("selected":false,"selected_candidates":{)"
         R"("local":{"type":"local-candidate","candidate_type":"host","address":"127.0.0.1","port":50000,"network_type":null}},)"
         R"("inbound_video_reports":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is compared instead of the parsed JSON, since a parsed comparison could let a
        // changed number form such as 30 for 30.0 go unnoticed.
        EXPECT_EQ(latency::summarize(c.report).dump(), c.expected);
    }
}

// Text is parsed as a number here, so "NaN" and "inf" reach the arithmetic as real values that are
// not finite. The summary must then throw as a whole instead of returning the remaining figures,
// and a caller has to be ready for that exception.
TEST(LatencySummary, AFigureThatIsNotFiniteDropsTheWholeRecord) {
    const char* values[] = {
        R"({"kind":"video","framesPerSecond":"NaN"})",
        R"({"kind":"video","jitter":"inf"})",
        R"({"kind":"video","jitterBufferDelay":1e400,"jitterBufferEmittedCount":1})",
    };
    for (const char* v : values) {
        SCOPED_TRACE(v);
        EXPECT_ANY_THROW(latency::summarize({stat("A", "inbound-rtp", v)}));
    }
    // The same rule holds for the pair's figures, which are rounded to whole numbers and so have
    // no way to express an infinity.
    EXPECT_ANY_THROW(latency::summarize({stat("P", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":"-Infinity"})")}));
    // This figure is finite and still refused: 1e300 bit/s is 1e297 kbit/s, far beyond what a
    // 64-bit integer holds, and the record writes its rates as integers.
    EXPECT_ANY_THROW(latency::summarize({stat("P", "candidate-pair", R"({"selected":true,"availableIncomingBitrate":1e300})")}));
    // Values that are not a map cannot be read at all.
    EXPECT_ANY_THROW(latency::summarize({stat("A", "inbound-rtp", "[1]")}));
}

// A record is the timestamp, then the session, then the members of the summary in their own order.
// Anything that reorders or reformats them changes the encoded line and fails here.
TEST(LatencyRecord, IsEncodedByteForByte) {
    using namespace std::chrono;
    const auto at = sys_days{year{2025} / March / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};
    // The report has no transport object, so the succeeded pair itself names the candidates. They
    // stand after the pair in the report, which means the ids have to be resolved against the
    // whole report and not just the objects already passed.
    const RTCStatsReport report = {succeededPair, localCandidate, remoteCandidate};
    // Shared by both records below: the moment of recording may alter the timestamp and nothing
    // else.
    const std::string tail =
        R"("session":"s-1","candidate_pair_state":"succeeded","rtt_ms":13,"available_outgoing_kbps":2,)"
        R"("available_incoming_kbps":2400,"selected":false,"selected_candidates":{)"
        R"("local":{"type":"local-candidate","candidate_type":"host","address":"127.0.0.1","port":50000,"network_type":null},)"
        R"("remote":{"type":"remote-candidate","candidate_type":"srflx","address":"127.0.0.2","port":40000,"network_type":"lo"}},)"
        R"("inbound_video_reports":0})";
    // A moment on a whole millisecond gets three decimals, with the leading zero of 089 kept.
    EXPECT_EQ(latency::record(at, "s-1", report).dump(), R"({"ts":"2025-03-04T05:06:07.089Z",)" + tail);
    // The extra 123 microseconds switch the fraction to six digits, so the length of the timestamp
    // is not fixed and a reader must accept both forms.
    EXPECT_EQ(latency::record(at + microseconds{123}, "s-1", report).dump(),
              R"({"ts":"2025-03-04T05:06:07.089123Z",)" + tail);
    // The last microsecond of a year must not be rounded up, which would carry through every field
    // into the next year.
    EXPECT_EQ(platform::utcTimestamp(sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                                         microseconds{999999}),
              "1999-12-31T23:59:59.999999Z");
}

// The capture differs from the latency record in what it accepts and how it writes it. It also
// takes an object whose kind is given only as mediaType, reports a single chosen pair, leaves the
// round trip unrounded and gives bitrates in Mbit/s. Sharing one condenser between the two would
// break one set of expectations.
TEST(StatsCapture, CondensesAReportByItsOwnRules) {
    struct Case {
        const char* name;
        RTCStatsReport report;
        const char* expected;
    };
    // framesDropped stays the integer 2 as it was given, while framesDecoded becomes 300.0. An
    // average with nothing to divide by is the integer 0, not 0.0. For the pair, the transport's
    // choice B gives 2.0 ms even though A succeeded and stands earlier. Without such a choice the
    // first pair that counts wins: W is passed over because its nominated is the text "true" and
    // not a boolean, so A gives 1.0 ms and C is not used.
    const Case cases[] = {
        {"nothing usable", {stat("T", "transport", "{}"), stat("P", "candidate-pair", R"({"state":"failed"})")}, "{}"},
        {"a full inbound video object and the chosen pair",
         {h264Codec, inboundVideo, succeededPair, localCandidate, remoteCandidate},
         R"({"codec":"video/H264","decoderImplementation":"avdec_h264","framesDropped":2,"freezeCount":0,)"
         R"("jitterBufferTargetDelay":8.0,"fps":60.0,"framesDecoded":300.0,"framesReceived":301.0,"packetsLost":0.0,)"
         R"("packetsReceived":900.0,"bytesReceived":1000000.0,"nackCount":1.0,"pliCount":1.0,"jitter_ms":12.3,)"
         R"("jitter_buffer_ms":30.0,"decode_ms_per_frame":5.0,"jitterBufferDelay_s":12.0,)"
         R"("jitterBufferEmittedCount":400.0,"totalDecodeTime_s":1.5,"rtt_ms":12.5,)"
         R"("available_incoming_mbps":2.4,"available_outgoing_mbps":0.0015,)"
         R"("local_candidate_type":"host","remote_candidate_type":"srflx"})"},
        {"missing members: the integer 0 for the averages, no optional members",
         {stat("A", "inbound-rtp", R"({"mediaType":"video","kind":null,"framesDropped":null,"codecId":"none"})"), h264Codec},
         R"({"fps":0.0,"framesDecoded":0.0,"framesReceived":0.0,"packetsLost":0.0,"packetsReceived":0.0,)"
         R"("bytesReceived":0.0,"nackCount":0.0,"pliCount":0.0,"jitter_ms":0.0,"jitter_buffer_ms":0,)"
         R"("decode_ms_per_frame":0,"jitterBufferDelay_s":0.0,"jitterBufferEmittedCount":0.0,"totalDecodeTime_s":0.0})"},
        {"a later inbound object overwrites in place, an earlier optional member stays",
         {stat("A", "inbound-rtp", R"({"kind":"video","decoderImplementation":"x","framesPerSecond":30})"),
          stat("B", "inbound-rtp", R"({"kind":"video","codecId":"C2","framesPerSecond":60})"),
          stat("C2", "codec", R"({"mimeType":5})"), stat("C", "inbound-rtp", R"({"kind":"audio","framesPerSecond":1})")},
         R"({"decoderImplementation":"x","fps":60.0,"framesDecoded":0.0,"framesReceived":0.0,"packetsLost":0.0,)"
         R"("packetsReceived":0.0,"bytesReceived":0.0,"nackCount":0.0,"pliCount":0.0,"jitter_ms":0.0,)"
         R"("jitter_buffer_ms":0,"decode_ms_per_frame":0,"jitterBufferDelay_s":0.0,"jitterBufferEmittedCount":0.0,)"
         R"("totalDecodeTime_s":0.0})"},
        {"the transport's pair wins wherever it stands",
         {stat("A", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.001})"),
          stat("B", "candidate-pair", R"({"state":"in-progress","currentRoundTripTime":0.002,"localCandidateId":"R1"})"),
          remoteCandidate, stat("T", "transport", R"({"selectedCandidatePairId":"B"})")},
         R"({"rtt_ms":2.0,"available_incoming_mbps":0.0,"available_outgoing_mbps":0.0,"local_candidate_type":"srflx"})"},
        {"without one, the first nominated, selected or succeeded pair",
         {stat("W", "candidate-pair", R"({"state":"waiting","nominated":"true","currentRoundTripTime":0.009})"),
          stat("A", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.001})"),
          stat("C", "candidate-pair", R"({"state":"succeeded","currentRoundTripTime":0.003})"),
          stat("T", "transport", R"({"selectedCandidatePairId":null})")},
         R"({"rtt_ms":1.0,"available_incoming_mbps":0.0,"available_outgoing_mbps":0.0})"},
        {"a nominated pair without a state",
         {stat("N", "candidate-pair", R"({"nominated":true,"currentRoundTripTime":0.004,"remoteCandidateId":"L1"})"),
          stat("L1", "local-candidate", "{}")},
         R"({"rtt_ms":4.0,"available_incoming_mbps":0.0,"available_outgoing_mbps":0.0,"remote_candidate_type":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture::ofReport(c.report).dump(), c.expected);
    }
}

// The same report goes through both condensers to pin down the difference: the capture is strict
// about types, the latency summary parses text. Making either behave like the other breaks this
// test.
TEST(StatsCapture, ANumberGivenAsTextFailsTheCaptureButCountsInTheLog) {
    const RTCStatsReport report = {stat("A", "inbound-rtp", R"({"kind":"video","framesPerSecond":"30"})")};
    EXPECT_THROW(capture::ofReport(report), std::exception);
    EXPECT_EQ(latency::summarize(report)["fps_reported"].dump(), "30.0");
    // Both pairs qualify, one as succeeded and one as selected, so their figures are really read.
    // A boolean or an array in place of a number must then throw and not pass as 0.
    for (const char* values : {R"({"currentRoundTripTime":true,"state":"succeeded"})", R"({"selected":true,"availableIncomingBitrate":[1]})"}) {
        SCOPED_TRACE(values);
        EXPECT_THROW(capture::ofReport({stat("P", "candidate-pair", values)}), std::exception);
    }
}

// The inputs are two captures in the form ofReport produces, and the window is the time between
// them in seconds. Counters are subtracted first; rates divide the difference by the window, and
// averages divide it by the frames counted in between.
TEST(StatsDelta, MeasuresRatesOverTheWindow) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        double window;
        const char* expected;
    };
    // In the first case 180 more frames over 3 s give 60 fps, and 3,000,000 more bytes give 24
    // Mbit over 3 s, so 8.0. In the third, 1.0 s more decoding over 200 frames gives 5 ms, and 2.0
    // s more buffer delay over 200 emitted frames gives 10 ms. With no new frames the per-frame
    // member is left out, which avoids a division by zero. A difference is written only when both
    // captures have the member, and it is an integer only if both values were.
    const Case cases[] = {
        {"frames and bytes", R"({"framesDecoded":300.0,"bytesReceived":1000000.0})",
         R"({"framesDecoded":480.0,"bytesReceived":4000000.0})", 3.0,
         R"({"window_seconds":3.0,"fps_measured":60.0,"received_mbps":8.0,"decode_ms_per_frame_measured":0.0})"},
        {"nothing changed, members in only one capture", R"({"framesDropped":1,"framesDecoded":10.0})",
         R"({"framesDecoded":10.0,"packetsLost":2.0})", 3.0,
         R"({"window_seconds":3.0,"fps_measured":0.0,"received_mbps":0.0})"},
        {"integers stay integers, reals stay reals",
         R"({"framesDropped":1,"freezeCount":0,"packetsLost":1.0,"framesDecoded":100.0,"totalDecodeTime_s":0.5,)"
         R"("jitterBufferEmittedCount":100.0,"jitterBufferDelay_s":1.0,"jitterBufferTargetDelay":2.0})",
         R"({"framesDropped":4,"freezeCount":1.0,"packetsLost":3.0,"framesDecoded":300.0,"totalDecodeTime_s":1.5,)"
         R"("jitterBufferEmittedCount":300.0,"jitterBufferDelay_s":3.0,"jitterBufferTargetDelay":4.0})",
         4.0,
         R"({"window_seconds":4.0,"fps_measured":50.0,"received_mbps":0.0,"framesDropped":3,"freezeCount":1.0,)"
         R"("packetsLost":2.0,"decode_ms_per_frame_measured":5.0,"jitter_buffer_ms_measured":10.0,)"
         R"("jitter_buffer_target_ms_measured":10.0})"},
        {"no target delay in the first capture", R"({"jitterBufferEmittedCount":0})",
         R"({"jitterBufferEmittedCount":50.0,"jitterBufferDelay_s":0.5,"jitterBufferTargetDelay":1.0})", 2.5,
         R"({"window_seconds":2.5,"fps_measured":0.0,"received_mbps":0.0,"jitter_buffer_ms_measured":10.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture::delta(Json::parse(c.first), Json::parse(c.second), c.window).dump(), c.expected);
    }
    // The second capture is empty, yet the text in the first must still throw: a wrong type is an
    // error, while a missing member counts as 0.
    EXPECT_THROW(capture::delta(Json::parse(R"({"framesDecoded":"1"})"), Json::object(), 3.0), std::exception);
}

// This is the strict reading rule on its own: integers and reals are returned as a double, and
// null or a missing name gives 0.0.
TEST(SelfTestNumbers, OnlyNumbersMissingOrNullAreRead) {
    const Json values = Json::parse(R"({"a":2,"b":2.5,"c":null,"d":"2","e":false,"f":[]})");
    EXPECT_EQ(capture::number(values, "a"), 2.0);
    EXPECT_EQ(capture::number(values, "b"), 2.5);
    EXPECT_EQ(capture::number(values, "c"), 0.0);
    EXPECT_EQ(capture::number(values, "missing"), 0.0);
    // The text "2" is refused although it could be parsed, and false is refused instead of being
    // taken as 0.
    for (const char* name : {"d", "e", "f"}) EXPECT_THROW(capture::number(values, name), std::exception) << name;
}

// The expected text fixes the layout of the result file: two spaces per level, empty arrays and
// objects kept on one line, and members in the order they were first set.
TEST(SelfTestResult, IsWrittenIndentedWithoutAFinalLineFeed) {
    QTemporaryDir dir;
    const QString path = dir.filePath("korvalen-selftest.json");
    Json result = Json::object();
    result["code"] = "123456789";
    result["ok"] = true;
    result["candidate_sample"] = Json::array();
    result["signal_counts"] = Json::object();
    result["stats_delta"] = Json::parse(R"({"window_seconds":3.0,"framesDropped":0})");
    // Assigning to an existing name changes the value and keeps its place, so "ok" is still
    // expected second, right after "code".
    result["ok"] = false;  // overwritten in place
    ASSERT_TRUE(SelfTest::writeResult(path, result));
    QFile file(path);
    // Opened without QIODevice::Text, so the bytes are compared as stored and a carriage return
    // before a line feed would show up.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(),
              "{\n"
              "  \"code\": \"123456789\",\n"
              "  \"ok\": false,\n"
              "  \"candidate_sample\": [],\n"
              "  \"signal_counts\": {},\n"
              "  \"stats_delta\": {\n"
              "    \"window_seconds\": 3.0,\n"
              "    \"framesDropped\": 0\n"
              "  }\n"
              "}");
    // Nothing else is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"korvalen-selftest.json"});
}

// Reals in their shortest form that reads back: the library's own output gives some of them a
// 17th digit (the first two below).
TEST(SelfTestResult, RealsAreWrittenInTheirShortestForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The cases also fix where the notation changes. 0.0001 and 1234567890123456.0 are written
    // out, while 1e-05 and 1e+16 take an exponent of at least two digits, with its sign. Whole
    // values written out keep ".0", so that they read back as reals and not as integers.
    for (const Case& c : {Case{74.06853206423921, "74.0685320642392"}, Case{5.8901612812481154, "5.890161281248115"},
                          Case{4000000.0, "4000000.0"}, Case{3.0, "3.0"}, Case{-0.5, "-0.5"}, Case{0.0001, "0.0001"},
                          Case{1e-05, "1e-05"}, Case{2.5e-07, "2.5e-07"}, Case{1234567890123456.0, "1234567890123456.0"},
                          Case{1e16, "1e+16"}, Case{-1.5e300, "-1.5e+300"}}) {
        // A new folder for each value, so no case can read the file an earlier one wrote.
        QTemporaryDir dir;
        const QString path = dir.filePath("korvalen-selftest.json");
        Json result = Json::object();
        result["v"] = c.value;
        ASSERT_TRUE(SelfTest::writeResult(path, result));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), std::string("{\n  \"v\": ") + c.text + "\n}") << c.text;
    }
}

// The result must take over the name itself. If writing went through the link, the JSON would land
// in the file the link points to and overwrite its content.
TEST(SelfTestResult, ALinkAtTheResultNameIsReplacedNotFollowed) {
    QTemporaryDir dir;
    const QString target = dir.filePath("victim");
    {
        // The inner block closes the file when it ends, so "keep" is on disk before the link is
        // made and the result is written.
        QFile victim(target);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep");
    }
    const QString path = dir.filePath("korvalen-selftest.json");
    ASSERT_TRUE(QFile::link(target, path));
    ASSERT_TRUE(SelfTest::writeResult(path, Json::parse(R"({"ok":true})")));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    // Checking the link alone would not be enough: the target could have been overwritten before
    // the link was replaced, so its content is read back too.
    EXPECT_EQ(victim.readAll(), "keep");
    // An earlier result is replaced as a whole.
    ASSERT_TRUE(SelfTest::writeResult(path, Json::parse(R"({"ok":false})")));
    QFile result(path);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "{\n  \"ok\": false\n}");
}

// The comparison is exact: no trimming, no reading as a number and no words such as "true". "01"
// and " 1" would pass if the value were converted to an integer first.
TEST(SelfTestSwitch, OnlyTheExactTextOneEnablesIt) {
    struct Case {
        const char* value;
        bool enabled;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{" 1", false}, Case{"", false}}) {
        // The variable changes between calls within one process, so enabled() has to read the
        // environment every time; a value remembered from the first call would fail the second
        // case.
        qputenv("KORVALEN_SELFTEST", c.value);
        EXPECT_EQ(SelfTest::enabled(), c.enabled) << '"' << c.value << '"';
    }
    // The environment belongs to the whole process, so the variable is removed again for the tests
    // that follow; its absence must also count as off.
    qunsetenv("KORVALEN_SELFTEST");
    EXPECT_FALSE(SelfTest::enabled());
}

// Masking every occurrence would garble messages when the secret is short: with "e" even
// "Connection refused" would be cut up. An occurrence therefore counts only where it does not run
// on into its neighbours.
TEST(SelfTestErrors, ThePasswordIsMaskedOnlyAsAWhole) {
    struct Case {
        const char* secret;
        const char* text;
        const char* masked;
    };
    // What counts as running on depends on the neighbour. The "1" in 401 stays because a digit
    // stands before it, and "271828271828" stays because each half touches the digits of the
    // other. A letter before a digit does not protect it: "password271828" is masked, as is the
    // number between Chinese characters.
    const Case cases[] = {
        {"e", "Connection refused", "Connection refused"},
        {"e", "e", "***"},
        {"e", "code e: bad", "code ***: bad"},
        {"1", "HTTP 401: 1 left", "HTTP 401: *** left"},
        {"271828", "密码271828错误", "密码***错误"},
        {"271828", "pw=271828&x=1", "pw=***&x=1"},
        {"271828", "password271828", "password***"},
        {"271828", "271828271828 and 271828", "271828271828 and ***"},
        {"271828", "12718289", "12718289"},
        {"", "nothing to hide", "nothing to hide"},
    };
    // Both the text and the secret are decoded from UTF-8 and the result is encoded back, so the
    // Chinese case compares whole characters and not single bytes.
    for (const Case& c : cases)
        EXPECT_EQ(text::maskSecret(QString::fromUtf8(c.text), QString::fromUtf8(c.secret)).toStdString(), c.masked)
            << c.secret << " in " << c.text;
}
