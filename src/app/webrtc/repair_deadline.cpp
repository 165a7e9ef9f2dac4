#include "webrtc/repair_deadline.h"

#include <algorithm>

namespace korvalen::webrtc {

namespace {

// Moves the buckets on when the current one is older than its length: each older one takes the
// one before it, the current starts empty.
template <size_t N, typename Bucket>
void roll(Bucket (&buckets)[N], int64_t nowUs, int64_t lengthUs) {
    if (buckets[0].set && nowUs - buckets[0].startUs < lengthUs) return;
    for (size_t i = N - 1; i > 0; --i) buckets[i] = buckets[i - 1];
    buckets[0] = Bucket{nowUs, 0, false};
}

}  // namespace

void RepairDeadline::packet(uint32_t rtpTs, int64_t nowUs) {
    if (!_started) {
        _started = true;
        _firstTs = rtpTs;
    }
    // Capture time from the timestamp, against the first one (a stream that runs for 6.6 hours at
    // 90 kHz wraps the signed difference: by then the buckets have moved on many times).
    const int64_t captureUs = int64_t(int32_t(rtpTs - _firstTs)) * 1'000'000 / _clockRate;
    const int64_t offset = nowUs - captureUs;
    roll(_leastOffset, nowUs, 2 * kBucketUs);
    if (!_leastOffset[0].set || offset < _leastOffset[0].value) _leastOffset[0] = {_leastOffset[0].startUs, offset, true};
    int64_t least = offset;
    for (const Bucket& bucket : _leastOffset)
        if (bucket.set) least = std::min(least, bucket.value);
    const int64_t lateness = offset - least;
    roll(_lateness, nowUs, kBucketUs);
    if (!_lateness[0].set || lateness > _lateness[0].value) _lateness[0] = {_lateness[0].startUs, lateness, true};
}

void RepairDeadline::setRoundTrip(int64_t us) { _roundTripUs.store(std::clamp<int64_t>(us, 0, kMaxRoundTripUs)); }

int64_t RepairDeadline::highestLateness(int64_t nowUs) const {
    int64_t highest = 0;
    for (const Bucket& bucket : _lateness)
        if (bucket.set && nowUs - bucket.startUs < 2 * kBucketUs) highest = std::max(highest, bucket.value);
    return highest;
}

int64_t RepairDeadline::deadlineUs(int64_t nowUs) const {
    const int64_t tryUs = _roundTripUs.load() + kTryMarginUs;
    const int64_t floor = std::max(kFloorUs, kFloorPictureUs + 3 * tryUs);
    return std::min(std::max(floor, highestLateness(nowUs) * 5 / 4 + tryUs), kCeilingUs);
}

std::optional<int> RepairDeadline::update(int64_t nowUs) {
    const int64_t wanted = deadlineUs(nowUs);
    const bool grow = wanted * 100 >= _appliedUs * 105;
    const bool shrink = wanted * 100 <= _appliedUs * 80 && nowUs - _lastLoweredUs >= 1'000'000;
    if (!grow && !shrink) return std::nullopt;
    if (shrink) _lastLoweredUs = nowUs;
    _appliedUs = wanted;
    return int(wanted / 1000);
}

}  // namespace korvalen::webrtc
