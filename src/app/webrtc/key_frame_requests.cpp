/*
 * Decides when a PLI goes out: a loss or refusal starts a wait, and each later picture either ends
 * it or, once the request is overdue, repeats it with a longer interval.
 */
#include "webrtc/key_frame_requests.h"

#include <algorithm>
#include <utility>

namespace korvalen::webrtc {

bool KeyFrameRequests::packetLost(int64_t nowUs) {
    _lostSincePicture = true;
    return pictureRefused(nowUs);
}

bool KeyFrameRequests::pictureRefused(int64_t nowUs) {
    if (_waiting && !due(nowUs)) return false;
    _unanswered = _waiting ? std::min(_unanswered + 1, kMaxBackoff) : 0;
    _waiting = true;
    _lastRequestUs = nowUs;
    return true;
}

bool KeyFrameRequests::picture(bool keyFrame, int64_t nowUs) {
    // Cleared by predicted pictures too, so a loss counts only against the next picture.
    const bool whole = !std::exchange(_lostSincePicture, false);
    if (keyFrame && whole) {
        _waiting = false;
        _unanswered = 0;
        return false;
    }
    if (!_waiting || !due(nowUs)) return false;
    _unanswered = std::min(_unanswered + 1, kMaxBackoff);
    _lastRequestUs = nowUs;  // the request or its key frame was lost on the way
    return true;
}

void KeyFrameRequests::setRoundTrip(int64_t us) { _roundTripUs.store(std::clamp<int64_t>(us, 0, kMaxRoundTripUs)); }

int64_t KeyFrameRequests::intervalUs() const {
    const int64_t measured = _roundTripUs.load();
    // With no round trip measured: 300 ms after the first request, then 600, 1200 and at most
    // 2400.
    return ((measured > 0 ? measured : kDefaultRoundTripUs) + kMarginUs) << _unanswered;
}

}  // namespace korvalen::webrtc
