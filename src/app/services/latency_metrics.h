#pragma once
// The per-second latency log of a session: one flat JSON record of the video receive, jitter
// buffer, decoding and transport figures, on standard output and appended to latency.jsonl. The
// record's rules are in latency_record.h.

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

    // Writes one encoded record: the console line, then the log line (opening the log first).
    void _write(const std::string& json);

signals:
    // Each report a sample gets, before its record is written: the connection panel reads the
    // same report instead of asking for another one.
    void sampled(std::shared_ptr<const webrtc::RTCStatsReport> report);

private:
    void _cancelTimer();

    QTimer* _timer = nullptr;
    QPointer<webrtc::RTCPeerConnection> _peerConnection;
    std::unique_ptr<QFile> _sink;
};

}  // namespace korvalen
