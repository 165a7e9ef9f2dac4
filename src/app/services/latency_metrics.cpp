#include "services/latency_metrics.h"

#include "models/json_members.h"
#include "models/json_text.h"
#include "models/session.h"
#include "platform/folder_service.h"
#include "webrtc/peer_connection.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <stdexcept>

namespace korvalen {

using webrtc::RTCPeerConnectionState;
using webrtc::RTCStats;
using webrtc::RTCStatsReport;

namespace {

// A record never carries a figure that is not finite: the whole line is dropped instead.
double real(double value) {
    if (!std::isfinite(value)) throw std::domain_error("figure is not finite");
    return value;
}

long long rounded(double value) {
    // Half away from zero; outside the 64-bit range there is no whole number to write.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2233720368547758e18)
        throw std::domain_error("figure cannot be rounded");
    return std::llround(value);
}

// Seconds per item over a cumulative count, as milliseconds per item.
double average(const Json& values, const char* total, const char* count) {
    const double items = LatencyMetrics::_num(values, count);
    return items > 0 ? LatencyMetrics::_num(values, total) / items * 1000 : 0.0;
}

void addInboundVideo(Json& result, const Json& v) {
    result["fps_reported"] = real(LatencyMetrics::_num(v, "framesPerSecond"));
    result["framesDecoded"] = real(LatencyMetrics::_num(v, "framesDecoded"));
    result["framesDropped"] = real(LatencyMetrics::_num(v, "framesDropped"));
    result["freezeCount"] = real(LatencyMetrics::_num(v, "freezeCount"));
    result["nackCount"] = real(LatencyMetrics::_num(v, "nackCount"));
    result["pliCount"] = real(LatencyMetrics::_num(v, "pliCount"));
    result["jitter_ms"] = real(LatencyMetrics::_num(v, "jitter") * 1000);
    result["jitter_buffer_ms"] = real(average(v, "jitterBufferDelay", "jitterBufferEmittedCount"));
    result["jitter_buffer_target_ms"] = real(average(v, "jitterBufferTargetDelay", "jitterBufferEmittedCount"));
    result["jitter_buffer_minimum_ms"] = real(average(v, "jitterBufferMinimumDelay", "jitterBufferEmittedCount"));
    result["decode_ms_per_frame"] = real(average(v, "totalDecodeTime", "framesDecoded"));
    result["frame_width"] = real(LatencyMetrics::_num(v, "frameWidth"));
    result["frame_height"] = real(LatencyMetrics::_num(v, "frameHeight"));
}

void addCandidatePair(Json& result, const Json& v) {
    result["candidate_pair_state"] = JsonMembers::member(v, "state");
    result["rtt_ms"] = rounded(LatencyMetrics::_num(v, "currentRoundTripTime") * 1000);
    result["available_outgoing_kbps"] = rounded(LatencyMetrics::_num(v, "availableOutgoingBitrate") / 1000);
    result["available_incoming_kbps"] = rounded(LatencyMetrics::_num(v, "availableIncomingBitrate") / 1000);
    const Json selected = JsonMembers::member(v, "selected");
    result["selected"] = selected.is_boolean() && selected.get<bool>();
}

Json candidateSummary(const RTCStats& stats, const Json& v) {
    Json summary = Json::object();
    summary["type"] = stats.type.toStdString();
    summary["candidate_type"] = JsonMembers::member(v, "candidateType");
    summary["address"] = JsonMembers::member(v, "address");
    summary["port"] = JsonMembers::member(v, "port");
    summary["network_type"] = JsonMembers::member(v, "networkType");
    return summary;
}

}  // namespace

LatencyMetrics::LatencyMetrics(QString sessionId, QObject* parent)
    : QObject(parent), sessionId(std::move(sessionId)) {}

LatencyMetrics::~LatencyMetrics() = default;

void LatencyMetrics::start(webrtc::RTCPeerConnection* peerConnection) {
    _peerConnection = peerConnection;
    _cancelTimer();
    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, [this] { _sample(); });
    _timer->start();
}

void LatencyMetrics::_cancelTimer() {
    if (!_timer) return;
    // May run inside the timer's own tick.
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
}

void LatencyMetrics::stop() {
    _cancelTimer();
    _peerConnection = nullptr;
    _sink.reset();  // unbuffered: closing has nothing left to flush
}

bool LatencyMetrics::running() const { return _timer != nullptr; }

QCoro::Task<void> LatencyMetrics::_sample() {
    QPointer<webrtc::RTCPeerConnection> peerConnection = _peerConnection;
    if (!peerConnection || peerConnection->connectionState() == RTCPeerConnectionState::Closed) {
        stop();
        co_return;
    }
    QPointer<LatencyMetrics> self(this);
    try {
        const RTCStatsReport report = co_await peerConnection->getStats();
        const auto arrived = std::chrono::system_clock::now();
        // Statistics that arrive after stop() are dropped rather than reopening the log.
        if (!self || !_timer) co_return;
        _write(JsonText::write(_record(arrived, sessionId, report)));
    } catch (...) {
        // A failed sample writes nothing; the next tick tries again.
    }
}

void LatencyMetrics::_write(const std::string& json) {
    const std::string console = "[KorvalenLatency] " + json + "\n";
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);
    if (!_sink) _sink = _openSink();
    // One write of the whole line on an append-mode, unbuffered file: lines never interleave.
    _sink->write(QByteArray::fromStdString(json + "\n"));
}

std::unique_ptr<QFile> LatencyMetrics::_openSink() {
    const QString folder = platform::FolderService::applicationDataFolder();
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create the log folder");
    auto file = std::make_unique<QFile>(folder + QStringLiteral("/latency.jsonl"));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw std::runtime_error("cannot open the latency log");
    return file;
}

double LatencyMetrics::_num(const Json& values, const char* name) {
    auto it = values.find(name);
    if (it == values.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (ok) return value;
        // The spellings of JavaScript and JSON encoders, which the decimal parser does not take.
        const QString magnitude = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')) ? text.mid(1) : text;
        if (magnitude == QLatin1String("Infinity"))
            return text.startsWith(QLatin1Char('-')) ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
        return 0;
    }
    return 0;
}

Json LatencyMetrics::_values(const RTCStats& stats) {
    if (!stats.values.is_object()) throw std::invalid_argument("statistics values are not a map");
    return stats.values;
}

Json LatencyMetrics::_summarize(const RTCStatsReport& report) {
    Json result = Json::object();
    std::map<QString, Json> candidates;  // candidate summaries by statistics id
    std::map<QString, Json> pairs;       // candidate-pair values by statistics id
    QString selectedPairId;
    long long inboundVideo = 0;

    for (const RTCStats& stats : report) {
        const Json values = _values(stats);
        if (stats.type == QLatin1String("inbound-rtp")) {
            if (JsonMembers::text(values, "kind") != QLatin1String("video")) continue;
            addInboundVideo(result, values);
            ++inboundVideo;
        } else if (stats.type == QLatin1String("candidate-pair")) {
            pairs[stats.id] = values;
            const Json selected = JsonMembers::member(values, "selected");
            const bool counts = (selected.is_boolean() && selected.get<bool>()) ||
                                JsonMembers::text(values, "state") == QLatin1String("succeeded");
            if (!counts) continue;
            selectedPairId = stats.id;
            addCandidatePair(result, values);
        } else if (stats.type == QLatin1String("local-candidate") || stats.type == QLatin1String("remote-candidate")) {
            candidates[stats.id] = candidateSummary(stats, values);
        } else if (stats.type == QLatin1String("transport")) {
            const QString id = JsonMembers::text(values, "selectedCandidatePairId");
            if (!id.isEmpty()) selectedPairId = id;
        }
    }

    // The two ends of the selected pair, each only when the report describes it.
    if (auto pair = pairs.find(selectedPairId); !selectedPairId.isEmpty() && pair != pairs.end()) {
        Json ends = Json::object();
        if (auto local = candidates.find(JsonMembers::text(pair->second, "localCandidateId")); local != candidates.end())
            ends["local"] = local->second;
        if (auto remote = candidates.find(JsonMembers::text(pair->second, "remoteCandidateId")); remote != candidates.end())
            ends["remote"] = remote->second;
        if (!ends.empty()) result["selected_candidates"] = ends;
    }
    result["inbound_video_reports"] = inboundVideo;
    return result;
}

std::string LatencyMetrics::_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    const long fraction = static_cast<long>(micros - static_cast<long long>(seconds) * 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[48];
    if (fraction % 1000 == 0)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction / 1000);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return buffer;
}

Json LatencyMetrics::_record(std::chrono::system_clock::time_point at, const QString& sessionId,
                             const RTCStatsReport& report) {
    Json record = Json::object();
    record["ts"] = _timestamp(at);
    record["session"] = sessionId.toStdString();
    const Json summary = _summarize(report);
    for (const auto& item : summary.items()) record[item.key()] = item.value();
    return record;
}

}  // namespace korvalen
