/*
 * Turns two consecutive statistics reports into figures and the figures into rows of text.
 * deriveFigures takes the inbound video object of the current report, finds the object with the
 * same id in the previous one and divides the growth of their counters by the time between them;
 * codec and candidates are reached through the ids that other objects hold. An unknown number
 * travels through the helpers as an empty optional, which the formatters turn into a dash. Nothing
 * is kept between calls, so the caller has to hold on to the previous report.
 */
#include "models/connection_figures.h"

#include "models/session_screen_texts.h"

#include <algorithm>
#include <cmath>

namespace korvalen {

using webrtc::Json;
using webrtc::RTCStats;
using webrtc::RTCStatsReport;

namespace {

// A member of another JSON type counts as missing, so get() is not reached with one and cannot
// throw. NaN and infinity are dropped too, since they would defeat comparisons such as the one in
// growth and reach the rounding.
std::optional<double> number(const Json& values, const char* name) {
    auto it = values.find(name);
    if (it == values.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

QString textOf(const Json& values, const char* name) {
    auto it = values.find(name);
    return it != values.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The result points into the report and is good only while that report lives unchanged. An empty
// id, which is what textOf gives for a missing reference, matches nothing.
const RTCStats* byId(const RTCStatsReport& report, const QString& id) {
    if (id.isEmpty()) return nullptr;
    for (const RTCStats& stats : report)
        if (stats.id == id) return &stats;
    return nullptr;
}

// The video receive object; the last one when there are several, as in the latency log.
const RTCStats* inboundVideo(const RTCStatsReport& report) {
    const RTCStats* found = nullptr;
    for (const RTCStats& stats : report)
        if (stats.type == QLatin1String("inbound-rtp") && textOf(stats.values, "kind") == QLatin1String("video"))
            found = &stats;
    return found;
}

// The selected pair: the transport's selectedCandidatePairId, else a pair that says it is
// selected or has succeeded; whichever comes last in the report, as in the latency log.
const RTCStats* selectedPair(const RTCStatsReport& report) {
    QString id;
    for (const RTCStats& stats : report) {
        if (stats.type == QLatin1String("candidate-pair")) {
            const auto selected = stats.values.find("selected");
            if ((selected != stats.values.end() && selected->is_boolean() && selected->get<bool>()) ||
                textOf(stats.values, "state") == QLatin1String("succeeded"))
                id = stats.id;
        } else if (stats.type == QLatin1String("transport")) {
            const QString pair = textOf(stats.values, "selectedCandidatePairId");
            if (!pair.isEmpty()) id = pair;
        }
    }
    // Looked up only after the loop, because a transport may name a pair that stands later in the
    // report. An id without an object gives nullptr.
    return byId(report, id);
}

// The growth of a cumulative counter over the interval; none when either side lacks it or it
// went backwards.
std::optional<double> growth(const RTCStats* before, const RTCStats& now, const char* name) {
    if (!before) return std::nullopt;
    const auto a = number(before->values, name);
    const auto b = number(now.values, name);
    // Equal counters are a growth of 0, not an unknown one: 500 to 500 gives 0, 500 to 20 gives
    // none. An idle stream thus shows a rate of 0 instead of a dash.
    if (!a || !b || *b < *a) return std::nullopt;
    return *b - *a;
}

// The time the counters grew over: the two objects' own time stamps (ms, taken when the engine
// read them) where both have one, else the interval the reports arrived in. A report that arrives
// late, as on a loaded machine, then still counts over the time it covers: by arrival, one half a
// second after a late one read twice the agent's frame rate.
double countedSeconds(const RTCStats* before, const RTCStats& now, double seconds) {
    // Equal or backward time stamps fall back to the arrival interval as well. With stamps of
    // 10000 and 11500 ms the counters are spread over 1.5 s, even if the reports arrived 1 s
    // apart.
    if (before && before->timestamp > 0 && now.timestamp > before->timestamp)
        return (now.timestamp - before->timestamp) / 1000;
    return seconds;
}

std::optional<double> perSecond(std::optional<double> amount, double seconds) {
    // Written as a negation so that a NaN interval is refused along with zero and negative ones.
    if (!amount || !(seconds > 0)) return std::nullopt;
    return *amount / seconds;
}

// Milliseconds per item of a time total (seconds) over an item count, over the interval.
std::optional<double> perItemMs(const RTCStats* before, const RTCStats& now, const char* total, const char* count) {
    const auto time = growth(before, now, total);
    const auto items = growth(before, now, count);
    // Without new items there is no average, and the division would be by zero. For 0.3 s of
    // decoding over 60 frames the result is 0.3 / 60 * 1000 = 5 ms.
    if (!time || !items || *items <= 0) return std::nullopt;
    return *time / *items * 1000;
}

// Nearest rank of the sorted samples.
double percentile(const std::vector<double>& sorted, double fraction) {
    // Needs at least one sample, since clamp with an upper bound of 0 below its lower bound of 1
    // is undefined. With 10 samples, 0.50 gives rank 5 and index 4, while 0.95 gives 9.5, rank 10
    // and index 9, the largest.
    const auto rank = static_cast<size_t>(std::ceil(fraction * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

QString codecName(const QString& mimeType) {
    // The part after the slash: "video/VP8" gives "VP8". Text without a slash gives an empty name,
    // which the codec row shows as a dash.
    const QString name = mimeType.section(QLatin1Char('/'), 1);
    if (name.compare(QLatin1String("H264"), Qt::CaseInsensitive) == 0) return QStringLiteral("H.264");
    if (name.compare(QLatin1String("H265"), Qt::CaseInsensitive) == 0) return QStringLiteral("H.265");
    return name.toUpper();
}

const QString none = QStringLiteral("—");

// One decimal below 10, whole numbers above: "2.4 ms", "35 ms".
QString milliseconds(std::optional<double> ms) {
    if (!ms) return none;
    // The number of decimals is chosen before rounding, so 9.96 comes out as "10.0 ms".
    return QString::number(*ms, 'f', *ms < 10 ? 1 : 0) + QStringLiteral(" ms");
}

QString rate(std::optional<double> fps) { return fps ? QString::number(std::lround(*fps)) : none; }

QString bitrate(std::optional<double> bps) {
    if (!bps) return none;
    // Keeps about three significant digits: 2.46, 24.6 and 246 Mbps. The unit is chosen before
    // rounding, so 999600 bits per second reads "1000 kbps".
    if (*bps >= 1e6) return QString::number(*bps / 1e6, 'f', *bps >= 1e8 ? 0 : (*bps >= 1e7 ? 1 : 2)) + QStringLiteral(" Mbps");
    return QString::number(std::lround(*bps / 1e3)) + QStringLiteral(" kbps");
}

QString count(std::optional<double> value, const QString& unit) {
    return value ? QString::number(std::llround(*value)) + QStringLiteral(" ") + unit : none;
}

}  // namespace

std::optional<double> receivedBitrate(const RTCStatsReport* previous, const RTCStatsReport& current, double seconds) {
    const RTCStats* now = inboundVideo(current);
    if (!now || !previous) return std::nullopt;
    // Matched by id, not by kind: a stream with a new id finds no partner and gets no rate, rather
    // than the difference between two streams' counters.
    const RTCStats* before = byId(*previous, now->id);
    const auto bytes = growth(before, *now, "bytesReceived");
    // Bytes to bits, then per second: 625000 bytes over 2 s are 2500000 bits per second.
    return perSecond(bytes ? std::optional<double>(*bytes * 8) : std::nullopt, countedSeconds(before, *now, seconds));
}

ConnectionFigures deriveFigures(const RTCStatsReport* previous, const RTCStatsReport& current, double seconds,
                                std::optional<std::vector<double>> viewLatenciesMs) {
    ConnectionFigures f;
    if (const RTCStats* video = inboundVideo(current)) {
        const Json& v = video->values;
        const auto width = number(v, "frameWidth");
        const auto height = number(v, "frameHeight");
        // Width and height are set together or not at all; figureRows tests only the width before
        // it reads both.
        if (width && height && *width > 0 && *height > 0) {
            f.frameWidth = int(*width);
            f.frameHeight = int(*height);
        }
        if (const RTCStats* codec = byId(current, textOf(v, "codecId")))
            f.codec = codecName(textOf(codec->values, "mimeType"));
        f.decoder = textOf(v, "decoderImplementation");
        if (auto it = v.find("powerEfficientDecoder"); it != v.end() && it->is_boolean())
            f.hardwareDecoder = it->get<bool>();
        if (const auto jitter = number(v, "jitter")) f.jitterMs = *jitter * 1000;
        f.freezes = number(v, "freezeCount");
        f.framesDropped = number(v, "framesDropped");

        const RTCStats* before = previous ? byId(*previous, video->id) : nullptr;
        const double counted = countedSeconds(before, *video, seconds);
        f.fpsReceived = perSecond(growth(before, *video, "framesReceived"), counted);
        f.fpsDecoded = perSecond(growth(before, *video, "framesDecoded"), counted);
        f.bitrateBps = receivedBitrate(previous, current, seconds);
        const auto lost = growth(before, *video, "packetsLost");
        const auto received = growth(before, *video, "packetsReceived");
        // Both figures are set together, as figureRows reads the percentage once packetsLost is
        // there. 5 lost and 495 received give 1 %; an interval without packets gives 0 instead of
        // 0 / 0. RTP's loss count can fall when duplicates arrive, and growth then leaves both
        // unset.
        if (lost && received) {
            f.packetsLost = *lost;
            f.lossPercent = *lost + *received > 0 ? *lost / (*lost + *received) * 100 : 0.0;
        }
        f.jitterBufferMs = perItemMs(before, *video, "jitterBufferDelay", "jitterBufferEmittedCount");
        f.decodeMs = perItemMs(before, *video, "totalDecodeTime", "framesDecoded");
    }

    for (const RTCStats& stats : current)
        if (stats.type == QLatin1String("remote-outbound-rtp") && textOf(stats.values, "kind") == QLatin1String("video"))
            if (const auto rtt = number(stats.values, "roundTripTime")) f.roundTripMs = *rtt * 1000;
    if (const RTCStats* pair = selectedPair(current)) {
        if (!f.roundTripMs)
            if (const auto rtt = number(pair->values, "currentRoundTripTime")) f.roundTripMs = *rtt * 1000;
        const RTCStats* local = byId(current, textOf(pair->values, "localCandidateId"));
        const RTCStats* remote = byId(current, textOf(pair->values, "remoteCandidateId"));
        if (local) {
            f.localCandidateType = textOf(local->values, "candidateType");
            f.protocol = textOf(local->values, "protocol").toUpper();
        }
        if (remote) f.remoteCandidateType = textOf(remote->values, "candidateType");
        // Either candidate may be absent; its type is then empty and the other side alone decides.
        f.relay = f.localCandidateType == QLatin1String("relay") || f.remoteCandidateType == QLatin1String("relay");
    }

    if (viewLatenciesMs) {
        std::vector<double>& shown = *viewLatenciesMs;
        // The arrival interval is used here because these samples come from the view and not from
        // the engine's counters. An empty record means 0 pictures per second and no percentiles,
        // while a missing one leaves all three unknown.
        if (seconds > 0) f.fpsShown = double(shown.size()) / seconds;
        if (!shown.empty()) {
            std::sort(shown.begin(), shown.end());
            f.viewP50Ms = percentile(shown, 0.50);
            f.viewP95Ms = percentile(shown, 0.95);
        }
    }
    return f;
}

// Each row is added whether or not its figure is known, so the number and order of rows stay the
// same from one second to the next.
std::vector<FigureRow> figureRows(const ConnectionFigures& f) {
    const SessionScreenTexts& t = sessionScreenTexts();
    std::vector<FigureRow> rows;
    const auto row = [&](const QString& label, QString value, QString tip) {
        rows.push_back({label, std::move(value), std::move(tip)});
    };
    row(t.pictureRow, f.frameWidth ? QStringLiteral("%1 × %2").arg(*f.frameWidth).arg(*f.frameHeight) : none,
        QStringLiteral("inbound-rtp frameWidth × frameHeight"));
    row(t.frameRateRow, t.frameRates.arg(rate(f.fpsReceived), rate(f.fpsDecoded), rate(f.fpsShown)), t.frameRatesTip);
    QString codec = f.codec.isEmpty() ? none : f.codec;
    // An unset flag adds nothing. The suffixes are appended even to the dash, so the decoder still
    // shows when the codec is unknown.
    if (f.hardwareDecoder) codec += *f.hardwareDecoder ? t.hardwareDecoder : t.softwareDecoder;
    if (!f.decoder.isEmpty()) codec += t.decoderName.arg(f.decoder);
    row(t.codecRow, codec, t.codecTip);
    row(t.bitrateRow, bitrate(f.bitrateBps), t.bitrateTip);
    row(t.lossRow,
        f.packetsLost ? t.loss.arg(std::llround(*f.packetsLost)).arg(QString::number(*f.lossPercent, 'f', 1)) : none,
        t.lossTip);
    row(t.jitterRow, milliseconds(f.jitterMs), QStringLiteral("inbound-rtp jitter"));
    row(t.jitterBufferRow, f.jitterBufferMs ? t.perFrame + milliseconds(f.jitterBufferMs) : none,
        QStringLiteral("inbound-rtp jitterBufferDelay / jitterBufferEmittedCount"));
    row(t.decodeTimeRow, f.decodeMs ? t.perFrame + milliseconds(f.decodeMs) : none,
        QStringLiteral("inbound-rtp totalDecodeTime / framesDecoded"));
    // The median and the 95th percentile of the second's pictures: what is usual, and how slow
    // the slowest few got.
    row(t.viewLatencyRow, f.viewP50Ms ? t.viewLatency.arg(milliseconds(f.viewP50Ms), milliseconds(f.viewP95Ms)) : none,
        f.viewP50Ms ? t.viewLatencyTip.arg(milliseconds(f.viewP50Ms), milliseconds(f.viewP95Ms)) : t.viewLatencyTipEmpty);
    row(t.roundTripRow, milliseconds(f.roundTripMs), t.roundTripTip);
    row(t.freezesRow, count(f.freezes, t.freezes), QStringLiteral("inbound-rtp freezeCount"));
    row(t.framesDroppedRow, count(f.framesDropped, t.framesDropped), QStringLiteral("inbound-rtp framesDropped"));
    QString path = none;
    QString pathTip = QStringLiteral("candidate-pair");
    if (!f.localCandidateType.isEmpty() || !f.remoteCandidateType.isEmpty()) {
        // Relay is tested first, as one relayed side is enough. The same network needs "host" on
        // both sides, so "host" with an unknown or other type counts as across networks.
        path = f.relay ? t.pathRelay
             : f.localCandidateType == QLatin1String("host") && f.remoteCandidateType == QLatin1String("host")
                 ? t.pathSameNetwork
                 : t.pathAcrossNetworks;
        if (!f.protocol.isEmpty()) path += QStringLiteral(" · ") + f.protocol;
        pathTip = QStringLiteral("candidate-pair: local %1 ↔ remote %2")
                      .arg(f.localCandidateType.isEmpty() ? none : f.localCandidateType,
                           f.remoteCandidateType.isEmpty() ? none : f.remoteCandidateType);
        if (!f.protocol.isEmpty()) pathTip += QStringLiteral(" · ") + f.protocol.toLower();
    }
    row(t.pathRow, path, pathTip);
    return rows;
}

}  // namespace korvalen
