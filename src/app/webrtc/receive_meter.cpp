/*
 * Turns timed events from the jitter buffer, the decoder and the view into running totals of
 * frames, delays and freezes. A picture is known by its RTP timestamp inside the jitter buffer and
 * by its pts afterwards; packetOut makes the switch and keeps the arrival time for lastPacketUs.
 * decoderIn and decoderOut are paired by pts to get the decode time. The threads that report and
 * the one that calls snapshot share everything under one mutex. The nowUs values are subtracted
 * from each other, so they must be microseconds of one clock.
 */
#include "webrtc/receive_meter.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace korvalen::webrtc {

namespace {
// Bounds each queue of unmatched entries, such as access units that never gave a picture; the
// oldest go first.
constexpr size_t kMaxTracked = 256;
constexpr int64_t kStaleUs = 5'000'000;
// The freeze rule of the W3C statistics (and libwebrtc's receiver): an interval between two pictures
// handed over is a freeze when it is at least max(3 x the average, the average + 150 ms), the
// average taken over the latest 30 intervals, this one included, once there are 5.
constexpr size_t kFreezeWindow = 30;
constexpr size_t kFreezeMinimumSamples = 5;
constexpr int64_t kFreezeMarginUs = 150'000;

template <typename Queue>
void bound(Queue& queue) {
    while (queue.size() > kMaxTracked) queue.pop_front();
}
}  // namespace

void ReceiveMeter::packetIn(uint32_t ssrc, int payloadType, uint32_t rtpTs, int64_t nowUs) {
    std::lock_guard lock(_mutex);
    _figures.ssrc = ssrc;
    _figures.payloadType = payloadType;
    // Searched from the newest, where the packets of a picture still arriving are. A later packet
    // moves only lastUs, so firstUs keeps the start of the wait.
    for (auto it = _inJitterBuffer.rbegin(); it != _inJitterBuffer.rend(); ++it) {
        if (it->rtpTs == rtpTs) {
            it->lastUs = nowUs;
            return;
        }
    }
    // A picture whose marker packet never comes out is not erased by packetOut; it goes here, once
    // a new picture starts more than 5 s after its first packet.
    while (!_inJitterBuffer.empty() && nowUs - _inJitterBuffer.front().firstUs > kStaleUs)
        _inJitterBuffer.pop_front();
    _inJitterBuffer.push_back({rtpTs, nowUs, nowUs});
    bound(_inJitterBuffer);
}

void ReceiveMeter::packetOut(uint32_t rtpTs, bool marker, GstClockTime pts, int64_t nowUs,
                             double targetDelaySeconds) {
    if (!marker) return;  // a picture leaves the buffer with its last packet
    std::lock_guard lock(_mutex);
    auto it = std::find_if(_inJitterBuffer.begin(), _inJitterBuffer.end(),
                           [&](const Pending& p) { return p.rtpTs == rtpTs; });
    if (it == _inJitterBuffer.end()) return;
    // The wait runs from the first packet in to the last one out: in at 1,000,000 and out at
    // 1,080,000 adds 0.08 s.
    _figures.jitterBufferDelay += double(nowUs - it->firstUs) / 1e6;
    _figures.jitterBufferEmittedCount += 1;
    _figures.jitterBufferTargetDelay += targetDelaySeconds;
    _figures.jitterBufferMinimumDelay += targetDelaySeconds;
    _arrivals.push_back({pts, it->lastUs});
    bound(_arrivals);
    _inJitterBuffer.erase(it);
}

void ReceiveMeter::decoderIn(GstClockTime pts, int64_t nowUs) {
    std::lock_guard lock(_mutex);
    _figures.framesReceived += 1;
    _inDecoder.push_back({pts, nowUs});
    bound(_inDecoder);
}

void ReceiveMeter::decoderOut(GstClockTime pts, int64_t nowUs, int width, int height) {
    std::lock_guard lock(_mutex);
    auto& f = _figures;
    f.framesDecoded += 1;
    f.hasFrames = true;
    if (width > 0) f.frameWidth = width;
    if (height > 0) f.frameHeight = height;
    auto it = std::find_if(_inDecoder.begin(), _inDecoder.end(), [&](const Stamp& s) { return s.pts == pts; });
    if (it == _inDecoder.end() && !_inDecoder.empty()) it = _inDecoder.begin();  // no usable pts: FIFO
    if (it != _inDecoder.end()) {
        f.totalDecodeTime += double(nowUs - it->us) / 1e6;
        // Entries ahead of the match go too, as units that gave no picture: with 10, 20 and 30
        // waiting, output 20 leaves only 30.
        _inDecoder.erase(_inDecoder.begin(), it + 1);
    }
    _recentOutputs.push_back(nowUs);
    while (!_recentOutputs.empty() && nowUs - _recentOutputs.front() > 1'000'000) _recentOutputs.pop_front();
}

void ReceiveMeter::pictureHandedOver(int64_t nowUs) {
    std::lock_guard lock(_mutex);
    const int64_t last = std::exchange(_lastHandedOverUs, nowUs);
    // The first picture only sets the starting point, since there is no interval yet.
    if (last <= 0) return;
    const int64_t interval = nowUs - last;
    _recentIntervals.push_back(interval);
    if (_recentIntervals.size() > kFreezeWindow) _recentIntervals.pop_front();
    if (_recentIntervals.size() < kFreezeMinimumSamples) return;
    const int64_t average = std::accumulate(_recentIntervals.begin(), _recentIntervals.end(), int64_t(0)) /
                            int64_t(_recentIntervals.size());
    // With 29 intervals of 33 ms and one of 200 ms the average is about 38.6 ms, the limit 188.6
    // ms, and the 200 ms count as a freeze. At 100 ms a picture, one of 300 ms does not: the
    // average is 106.7 ms and the limit 320 ms.
    if (interval >= std::max(3 * average, average + kFreezeMarginUs)) {
        _figures.freezeCount += 1;
        _figures.totalFreezesDuration += double(interval) / 1e6;
    }
}

int64_t ReceiveMeter::lastPacketUs(GstClockTime pts) {
    std::lock_guard lock(_mutex);
    for (auto it = _arrivals.rbegin(); it != _arrivals.rend(); ++it)
        if (it->pts == pts) return it->us;
    return 0;
}

void ReceiveMeter::setStream(std::string encodingName, int payloadType) {
    std::lock_guard lock(_mutex);
    _figures.encodingName = std::move(encodingName);
    // A negative type means unknown and leaves the one packetIn took from the stream.
    if (payloadType >= 0) _figures.payloadType = payloadType;
}

void ReceiveMeter::setDecoder(std::string implementation, bool powerEfficient) {
    std::lock_guard lock(_mutex);
    _figures.decoderImplementation = std::move(implementation);
    _figures.powerEfficientDecoder = powerEfficient;
}

ReceiveMeter::Snapshot ReceiveMeter::snapshot(int64_t nowUs) {
    // Old outputs are dropped here as well as in decoderOut: when decoding stalls no output comes
    // to do it, and the rate must still fall to 0.
    std::lock_guard lock(_mutex);
    while (!_recentOutputs.empty() && nowUs - _recentOutputs.front() > 1'000'000) _recentOutputs.pop_front();
    Snapshot copy = _figures;
    copy.framesPerSecond = double(_recentOutputs.size());
    return copy;
}

}  // namespace korvalen::webrtc
