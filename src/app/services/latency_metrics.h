#pragma once
// The per-second latency log of a session: one flat JSON record of the video receive, jitter
// buffer, decoding and transport figures, on standard output and appended to latency.jsonl.

#include "webrtc/types.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

class QFile;
class QTimer;

namespace korvalen {

namespace webrtc { class RTCPeerConnection; }

using Json = nlohmann::ordered_json;

class LatencyMetrics : public QObject {
    Q_OBJECT
public:
    explicit LatencyMetrics(QString sessionId, QObject* parent = nullptr);
    ~LatencyMetrics() override;

    const QString sessionId;

    // (Re)starts sampling this connection once a second; an open log stays open.
    void start(webrtc::RTCPeerConnection* peerConnection);
    // Ends sampling and closes the log; harmless when already stopped.
    void stop();
    bool running() const;

    // One sample; never throws.
    QCoro::Task<void> _sample();
    // Opens "latency.jsonl" in the application data folder (FolderService) for appending,
    // creating the folder. Throws std::logic_error("HOME unavailable") when that has no name.
    static std::unique_ptr<QFile> _openSink();

    // The record's members after "session".
    static Json _summarize(const webrtc::RTCStatsReport& report);
    // The number rule: a number as a real, text parsed as a decimal (0 when it does not parse),
    // anything else 0.
    static double _num(const Json& values, const char* name);
    // The object's values as a text-keyed map; throws when they are not a map.
    static Json _values(const webrtc::RTCStats& stats);

    // The whole record for a report that arrived at `at`; throws when a figure is not finite.
    static Json _record(std::chrono::system_clock::time_point at, const QString& sessionId,
                        const webrtc::RTCStatsReport& report);
    // UTC ISO 8601 with milliseconds, and microseconds only when they are not 0.
    static std::string _timestamp(std::chrono::system_clock::time_point at);
    // Writes one encoded record: the console line, then the log line (opening the log first).
    void _write(const std::string& json);

private:
    void _cancelTimer();

    QTimer* _timer = nullptr;
    QPointer<webrtc::RTCPeerConnection> _peerConnection;
    std::unique_ptr<QFile> _sink;
};

}  // namespace korvalen
