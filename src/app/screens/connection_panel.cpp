#include "screens/connection_panel.h"

#include "models/connection_figures.h"

namespace korvalen {

ConnectionPanelState::ConnectionPanelState(QObject* parent) : QObject(parent) {}

void ConnectionPanelState::setOpen(bool open) {
    if (_open == open) return;
    _open = open;
    emit openChanged();
    // Opened: the figures of the last interval at once (without the view's, which the next
    // report brings); closed: the texts go.
    if (_open && _last) {
        _show(std::nullopt);
    } else if (!_open) {
        _labels.clear();
        _values.clear();
        _tips.clear();
        emit labelsChanged();
        emit updated();
    }
}

QList<qreal> ConnectionPanelState::bitrateHistory() const { return {_bitrates.begin(), _bitrates.end()}; }

void ConnectionPanelState::take(std::shared_ptr<const webrtc::RTCStatsReport> report, Clock::time_point at,
                                std::vector<double> viewLatenciesMs) {
    if (!report) return;
    // The graph's one figure is kept while closed too, so an opened panel shows the last minute:
    // one subtraction a second.
    const double seconds = std::chrono::duration<double>(at - _lastAt).count();
    if (const auto bps = receivedBitrate(_last.get(), *report, seconds)) {
        _bitrates.push_back(*bps / 1e6);
        if (_bitrates.size() > historySeconds) _bitrates.pop_front();
    }
    _older = std::exchange(_last, std::move(report));
    _olderAt = std::exchange(_lastAt, at);
    if (_open) _show(std::move(viewLatenciesMs));
}

void ConnectionPanelState::_show(std::optional<std::vector<double>> viewLatenciesMs) {
    const double seconds = std::chrono::duration<double>(_lastAt - _olderAt).count();
    const ConnectionFigures figures = deriveFigures(_older.get(), *_last, _older ? seconds : 0, std::move(viewLatenciesMs));
    QStringList labels;
    _values.clear();
    _tips.clear();
    for (FigureRow& row : figureRows(figures)) {
        labels << row.label;
        _values << std::move(row.value);
        _tips << std::move(row.tip);
    }
    _relay = figures.relay;
    // A new list for the Repeater would make all its rows anew every second (about 40 ms a second
    // of the UI thread in the panel benchmark).
    if (labels != _labels) {
        _labels = std::move(labels);
        emit labelsChanged();
    }
    emit updated();
}

}  // namespace korvalen
