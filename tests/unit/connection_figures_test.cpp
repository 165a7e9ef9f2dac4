// The connection panel's figures from two statistics reports: rates over the interval, per-picture
// times, the view's own record, the selected pair, and their texts.
#include "models/connection_figures.h"
#include "screens/connection_panel.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

// Readable failures.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace korvalen;
using webrtc::Json;
using webrtc::RTCStats;
using webrtc::RTCStatsReport;

namespace {

// A report as the engine gives it: one video stream over a host pair, with the counters given.
RTCStatsReport report(const Json& video, const char* localType = "host", const char* remoteType = "host",
                      Json pairExtra = Json::object(), std::optional<double> remoteRtt = std::nullopt) {
    Json inbound = {{"kind", "video"}, {"codecId", "CIT01_96"}, {"decoderImplementation", "avdec_h264"},
                    {"powerEfficientDecoder", false}};
    inbound.update(video);
    Json pair = {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}, {"state", "succeeded"}, {"selected", true}};
    pair.update(pairExtra);
    RTCStatsReport r = {
        {"T01", "transport", 0, {{"selectedCandidatePairId", "P1"}}},
        {"CIT01_96", "codec", 0, {{"mimeType", "video/H264"}, {"payloadType", 96}}},
        {"IT01V", "inbound-rtp", 0, inbound},
        {"P1", "candidate-pair", 0, pair},
        {"L1", "local-candidate", 0, {{"candidateType", localType}, {"protocol", "udp"}}},
        {"R1", "remote-candidate", 0, {{"candidateType", remoteType}, {"protocol", "udp"}}},
    };
    if (remoteRtt) r.push_back({"RO1", "remote-outbound-rtp", 0, {{"kind", "video"}, {"roundTripTime", *remoteRtt}}});
    return r;
}

const Json second1 = {{"frameWidth", 1280}, {"frameHeight", 720}, {"framesReceived", 100}, {"framesDecoded", 98},
                      {"bytesReceived", 1000000}, {"packetsReceived", 1000}, {"packetsLost", 2},
                      {"jitter", 0.0042}, {"jitterBufferDelay", 10.0}, {"jitterBufferEmittedCount", 98},
                      {"totalDecodeTime", 0.5}, {"freezeCount", 1}, {"framesDropped", 4}};
const Json second2 = {{"frameWidth", 1280}, {"frameHeight", 720}, {"framesReceived", 130}, {"framesDecoded", 128},
                      {"bytesReceived", 1300000}, {"packetsReceived", 1297}, {"packetsLost", 5},
                      {"jitter", 0.0125}, {"jitterBufferDelay", 10.6}, {"jitterBufferEmittedCount", 128},
                      {"totalDecodeTime", 0.56}, {"freezeCount", 1}, {"framesDropped", 6}};

std::vector<double> shown(int count, double from) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) ms.push_back(from + i);  // from, from + 1, ...
    return ms;
}

std::map<QString, QString> rows(const ConnectionFigures& figures) {
    std::map<QString, QString> byLabel;
    for (const FigureRow& row : figureRows(figures)) byLabel[row.label] = row.value;
    return byLabel;
}

}  // namespace

TEST(ConnectionFigures, DerivesEachFigureOverTheIntervalAndWritesItWithItsUnit) {
    const RTCStatsReport first = report(second1);
    struct Row {
        const char* name;
        const RTCStatsReport* previous;
        RTCStatsReport current;
        double seconds;
        std::optional<std::vector<double>> latencies;
        std::map<QString, QString> expected;  // the rows checked
    };
    const Row cases[] = {
        {"first report: no rates yet", nullptr, report(second1), 1.0, shown(30, 10),
         {{"画面", "1280 × 720"}, {"帧率", "接收 — · 解码 — · 显示 30 fps"}, {"编码", "H.264 · 软件解码（avdec_h264）"},
          {"码率", "—"}, {"丢包", "—"}, {"抖动", "4.2 ms"}, {"缓冲等待", "—"}, {"解码耗时", "—"},
          {"到画面延迟", "通常 24 ms · 慢时 38 ms"}, {"往返时间", "—"}, {"卡顿", "1 次"}, {"丢帧", "4 帧"},
          {"连接方式", "直连 · 同一网络 · UDP"}}},
        {"one second later", &first, report(second2), 1.0, shown(29, 1),
         {{"帧率", "接收 30 · 解码 30 · 显示 29 fps"}, {"码率", "2.40 Mbps"}, {"丢包", "3 个（1.0%）"},
          {"抖动", "13 ms"}, {"缓冲等待", "每帧 20 ms"}, {"解码耗时", "每帧 2.0 ms"}, {"到画面延迟", "通常 15 ms · 慢时 28 ms"},
          {"丢帧", "6 帧"}}},
        {"two seconds later: half the rates", &first, report(second2), 2.0, shown(30, 1),
         {{"帧率", "接收 15 · 解码 15 · 显示 15 fps"}, {"码率", "1.20 Mbps"}, {"丢包", "3 个（1.0%）"},
          {"缓冲等待", "每帧 20 ms"}}},
        {"counters went back: another stream", &first, report({{"framesReceived", 10}, {"framesDecoded", 9},
                                                                {"bytesReceived", 5000}, {"packetsReceived", 12},
                                                                {"packetsLost", 0}}),
         1.0, shown(0, 0),
         {{"画面", "—"}, {"帧率", "接收 — · 解码 — · 显示 0 fps"}, {"码率", "—"}, {"丢包", "—"},
          {"到画面延迟", "—"}}},
        {"view record unknown (the panel just opened)", &first, report(second2), 1.0, std::nullopt,
         {{"帧率", "接收 30 · 解码 30 · 显示 — fps"}, {"到画面延迟", "—"}}},
        {"relay on our side, hardware decoder", nullptr,
         report(Json{{"decoderImplementation", "vah264dec"}, {"powerEfficientDecoder", true}}, "relay", "srflx"),
         1.0, std::nullopt, {{"编码", "H.264 · 硬件解码（vah264dec）"}, {"连接方式", "经中继服务器 · UDP"}}},
        {"through the remote side's address as seen outside", nullptr, report(second1, "host", "srflx"), 1.0,
         std::nullopt, {{"连接方式", "直连 · 跨网络 · UDP"}}},
        {"round trip from the sender's reports", nullptr, report(second1, "host", "host", Json::object(), 0.0021), 1.0,
         std::nullopt, {{"往返时间", "2.1 ms"}}},
        {"round trip from the pair alone", nullptr,
         report(second1, "host", "host", {{"currentRoundTripTime", 0.0345}}), 1.0, std::nullopt,
         {{"往返时间", "35 ms"}}},
        {"no loss in a second without packets", &first, report(second1), 1.0, std::nullopt,
         {{"丢包", "0 个（0.0%）"}, {"码率", "0 kbps"}, {"缓冲等待", "—"}, {"解码耗时", "—"}}},
        {"a bit rate under 1 Mbit/s", &first, report(Json{{"bytesReceived", 1100000}}), 1.0, std::nullopt,
         {{"码率", "800 kbps"}}},
    };
    for (const Row& row : cases) {
        const ConnectionFigures figures = deriveFigures(row.previous, row.current, row.seconds, row.latencies);
        const auto texts = rows(figures);
        for (const auto& [label, value] : row.expected) {
            ASSERT_TRUE(texts.count(label)) << row.name << ": " << label.toStdString();
            EXPECT_EQ(texts.at(label), value) << row.name << ": " << label.toStdString();
        }
    }
}

// The plain words keep the exact statistics behind them in the row's tooltip.
TEST(ConnectionFigures, TooltipsNameTheStatisticsBehindTheWords) {
    const RTCStatsReport first = report(second1);
    std::map<QString, QString> tips;
    for (const FigureRow& row : figureRows(deriveFigures(&first, report(second2, "relay", "srflx"), 1.0, shown(29, 1))))
        tips[row.label] = row.tip;
    EXPECT_EQ(tips["连接方式"], "candidate-pair: local relay ↔ remote srflx · udp");
    EXPECT_EQ(tips["到画面延迟"], "最后一个包 → 画面，最近 1 秒：p50 15 ms · p95 28 ms");
    EXPECT_EQ(tips["缓冲等待"], "inbound-rtp jitterBufferDelay / jitterBufferEmittedCount");
    for (const auto& [label, tip] : tips) EXPECT_FALSE(tip.isEmpty()) << label.toStdString();
}

// Two reports read 1 s apart by the engine but arriving 0.5 s apart (the first one late): the
// stream's rates go over the 1 s they cover, the shown rate over the 0.5 s of the view's record.
TEST(ConnectionFigures, RatesGoOverTheTimeTheCountersCover) {
    RTCStatsReport first = report(second1);
    RTCStatsReport late = report(second2);
    for (RTCStats& stats : first) stats.timestamp = 50000;
    for (RTCStats& stats : late) stats.timestamp = 51000;
    std::map<QString, QString> texts;
    for (const FigureRow& row : figureRows(deriveFigures(&first, late, 0.5, shown(15, 1)))) texts[row.label] = row.value;
    EXPECT_EQ(texts["帧率"], "接收 30 · 解码 30 · 显示 30 fps");
    EXPECT_EQ(texts["码率"], "2.40 Mbps");
    EXPECT_EQ(*receivedBitrate(&first, late, 0.5), 2.4e6);
}

TEST(ConnectionFigures, RelayIsFlaggedWhereEitherSideOfTheSelectedPairIsOne) {
    EXPECT_FALSE(deriveFigures(nullptr, report(second1), 1, std::nullopt).relay);
    EXPECT_TRUE(deriveFigures(nullptr, report(second1, "relay", "host"), 1, std::nullopt).relay);
    EXPECT_TRUE(deriveFigures(nullptr, report(second1, "host", "relay"), 1, std::nullopt).relay);
    // Only the selected pair counts: a relay pair that is not selected is not the path.
    RTCStatsReport other = report(second1);
    other[0].values["selectedCandidatePairId"] = "P1";
    other.push_back({"P2", "candidate-pair", 0, {{"localCandidateId", "L2"}, {"remoteCandidateId", "R1"}, {"state", "failed"}}});
    other.push_back({"L2", "local-candidate", 0, {{"candidateType", "relay"}, {"protocol", "udp"}}});
    EXPECT_FALSE(deriveFigures(nullptr, other, 1, std::nullopt).relay);
}

// The panel itself: closed it builds no rows but keeps the bit-rate minute for the graph; open it
// shows the last interval at once and follows each report.
TEST(ConnectionPanel, BuildsRowsOnlyWhileOpenAndKeepsTheLastMinuteOfBitRate) {
    ConnectionPanelState panel;
    int updates = 0;
    QObject::connect(&panel, &ConnectionPanelState::updated, [&] { ++updates; });
    const auto start = ConnectionPanelState::Clock::now();
    auto at = [&](int second) { return start + std::chrono::seconds(second); };
    for (int s = 0; s <= 70; ++s) {
        Json video = second1;
        video["bytesReceived"] = 1000000 + s * 250000;  // 2 Mbit/s
        panel.take(std::make_shared<const RTCStatsReport>(report(video)), at(s), shown(30, 1));
    }
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(panel.values().isEmpty());
    ASSERT_EQ(panel.bitrateHistory().size(), ConnectionPanelState::historySeconds);
    EXPECT_DOUBLE_EQ(panel.bitrateHistory().back(), 2.0);

    panel.setOpen(true);
    EXPECT_EQ(updates, 1);
    ASSERT_EQ(panel.labels().size(), panel.values().size());
    const qsizetype rate = panel.labels().indexOf(QStringLiteral("码率"));
    ASSERT_GE(rate, 0);
    EXPECT_EQ(panel.values()[rate], "2.00 Mbps");
    EXPECT_EQ(panel.values()[panel.labels().indexOf(QStringLiteral("帧率"))], "接收 0 · 解码 0 · 显示 — fps");

    Json video = second1;
    video["bytesReceived"] = 1000000 + 70 * 250000 + 125000;  // 1 Mbit/s
    panel.take(std::make_shared<const RTCStatsReport>(report(video)), at(71), shown(30, 1));
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(panel.values()[rate], "1.00 Mbps");
    EXPECT_EQ(panel.values()[panel.labels().indexOf(QStringLiteral("帧率"))], "接收 0 · 解码 0 · 显示 30 fps");
    EXPECT_DOUBLE_EQ(panel.bitrateHistory().back(), 1.0);

    panel.setOpen(false);
    EXPECT_TRUE(panel.values().isEmpty());
}
