#include "services/control_path.h"

#include <algorithm>

namespace korvalen {

void ControlPath::reset(int64_t nowUs) {
    _startUs = nowUs;
    _lastHeardUs = 0;
    _brokenSinceUs = 0;
    _works = true;
    _heldUp = false;
    _reason = Reason::None;
    _gaps.clear();
}

int64_t ControlPath::quietLimitUs(int64_t nowUs) const {
    if (nowUs - _startUs < kLearningUs) return kMaxQuietUs;
    int64_t longest = 0;
    for (const auto& [endedUs, gapUs] : _gaps) longest = std::max(longest, gapUs);
    return std::clamp(2 * longest, kMinQuietUs, kMaxQuietUs);
}

bool ControlPath::update(const Signs& signs) {
    const int64_t now = signs.nowUs;
    if (_startUs == 0) reset(now);
    while (!_gaps.empty() && now - _gaps.front().first > kGapWindowUs) _gaps.pop_front();

    const bool heard = signs.lastHeardUs != 0 && signs.lastHeardUs != _lastHeardUs;
    if (heard && _lastHeardUs != 0) {
        // A gap that ended an interruption in which nothing of ours was held up may have been the
        // peer's own quiet (a picture that stopped changing): it counts, so the next one does
        // not break the path again. One gap a tick at most: the window stays small.
        const int64_t gap = signs.lastHeardUs - _lastHeardUs;
        if ((_works || !_heldUp) && gap <= kMaxQuietUs) _gaps.emplace_back(signs.lastHeardUs, gap);
    }
    if (signs.lastHeardUs != 0) _lastHeardUs = signs.lastHeardUs;

    const int64_t ackLimit = kAckLimitUs + std::max<int64_t>(signs.roundTripUs, 0);
    const bool heldUp = signs.oldestUnackedUs != 0 && now - signs.oldestUnackedUs > ackLimit;
    const bool silent = _lastHeardUs != 0 && now - _lastHeardUs > quietLimitUs(now);

    if (_works) {
        Reason reason = signs.connectionLost ? Reason::Connection
                        : heldUp             ? Reason::Unacknowledged
                        : silent             ? Reason::Silence
                                             : Reason::None;
        if (reason == Reason::None) return false;
        _works = false;
        _reason = reason;
        _brokenSinceUs = now;
        _heldUp = heldUp;
        return true;
    }
    _heldUp = _heldUp || heldUp;
    const bool heardSince = _lastHeardUs > _brokenSinceUs;
    if (signs.connectionLost || heldUp || !heardSince || silent) return false;
    _works = true;
    _reason = Reason::None;
    return true;
}

}  // namespace korvalen
