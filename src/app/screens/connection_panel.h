#pragma once
// The connection panel's state: fed once a second with the session sampler's statistics report
// (the one the latency log writes, not a second request) and the view latencies recorded since
// the report before, it keeps the last minute of received bit rate for the graph and, only while
// the panel is open, the rows of figures that ConnectionPanel.qml shows. Closed, it builds no
// text and asks QML to draw nothing. UI thread only.

#include "webrtc/types.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace korvalen {

class ConnectionPanelState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the session screen")
    Q_PROPERTY(bool open READ open WRITE setOpen NOTIFY openChanged)
    // Changes only when the panel opens or closes: the rows' items stay, only their values change.
    Q_PROPERTY(QStringList labels READ labels NOTIFY labelsChanged)
    Q_PROPERTY(QStringList values READ values NOTIFY updated)
    // Per row, the statistics names behind the value, for its tooltip.
    Q_PROPERTY(QStringList tips READ tips NOTIFY updated)
    Q_PROPERTY(bool relay READ relay NOTIFY updated)
    // Received bit rate in Mbit/s, one sample a second, oldest first, at most historySeconds.
    Q_PROPERTY(QList<qreal> bitrateHistory READ bitrateHistory NOTIFY updated)

public:
    using Clock = std::chrono::steady_clock;
    static constexpr int historySeconds = 60;

    explicit ConnectionPanelState(QObject* parent = nullptr);

    bool open() const { return _open; }
    void setOpen(bool open);
    QStringList labels() const { return _labels; }
    QStringList values() const { return _values; }
    QStringList tips() const { return _tips; }
    bool relay() const { return _relay; }
    QList<qreal> bitrateHistory() const;

    // A report of the sampler, arrived at `at`, and the view latencies (ms) since the last one.
    void take(std::shared_ptr<const webrtc::RTCStatsReport> report, Clock::time_point at,
              std::vector<double> viewLatenciesMs);

signals:
    void openChanged();
    void labelsChanged();
    void updated();

private:
    void _show(std::optional<std::vector<double>> viewLatenciesMs);

    bool _open = false;
    std::shared_ptr<const webrtc::RTCStatsReport> _last, _older;
    Clock::time_point _lastAt, _olderAt;
    std::deque<double> _bitrates;  // Mbit/s
    QStringList _labels, _values, _tips;
    bool _relay = false;
};

}  // namespace korvalen
