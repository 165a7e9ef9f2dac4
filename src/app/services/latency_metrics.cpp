#include "services/latency_metrics.h"

#include "models/json_text.h"
#include "services/latency_record.h"
#include "platform/folder_service.h"
#include "webrtc/peer_connection.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace korvalen {

using webrtc::RTCPeerConnectionState;
using webrtc::RTCStatsReport;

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
        RTCStatsReport report = co_await peerConnection->getStats();
        const auto arrived = std::chrono::system_clock::now();
        // Statistics that arrive after stop() are dropped rather than reopening the log.
        if (!self || !_timer) co_return;
        const auto shared = std::make_shared<const RTCStatsReport>(std::move(report));
        // First, since a figure that is not finite ends the log's line below.
        emit sampled(shared);
        if (!self || !_timer) co_return;
        _write(JsonText::write(latency::record(arrived, sessionId, *shared)));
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

}  // namespace korvalen
