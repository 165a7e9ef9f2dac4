#pragma once
// Frame figures of one received video stream, measured by pad probes around the jitter buffer
// and the decoder (the engine itself counts only packets). Thread safe: probes run on streaming
// threads, statistics are read on the UI thread.

#include <gst/gst.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace korvalen::webrtc {

class ReceiveMeter {
public:
    struct Snapshot {
        uint64_t framesReceived = 0;
        uint64_t framesDecoded = 0;
        double totalDecodeTime = 0;  // seconds
        int frameWidth = 0;
        int frameHeight = 0;
        double framesPerSecond = 0;
        uint64_t freezeCount = 0;
        double totalFreezesDuration = 0;
        double jitterBufferDelay = 0;  // seconds, summed over emitted frames
        uint64_t jitterBufferEmittedCount = 0;
        double jitterBufferTargetDelay = 0;
        double jitterBufferMinimumDelay = 0;
        std::string decoderImplementation;
        bool powerEfficientDecoder = false;
        std::string encodingName;
        int payloadType = -1;
        uint32_t ssrc = 0;
        bool hasFrames = false;
    };

    // The jitter buffer: a packet of the picture with RTP timestamp rtpTs went in / came out.
    void packetIn(uint32_t ssrc, int payloadType, uint32_t rtpTs, int64_t nowUs);
    void packetOut(uint32_t rtpTs, bool marker, GstClockTime pts, int64_t nowUs, double targetDelaySeconds);
    // The decoder: an access unit went in, a picture came out.
    void decoderIn(GstClockTime pts, int64_t nowUs);
    void decoderOut(GstClockTime pts, int64_t nowUs, int width, int height);
    // A decoded picture was handed to the view: the freezes are counted on these.
    void pictureHandedOver(int64_t nowUs);
    // When the last packet of the picture with this timestamp arrived (0: unknown).
    int64_t lastPacketUs(GstClockTime pts);

    void setStream(std::string encodingName, int payloadType);
    void setDecoder(std::string implementation, bool powerEfficient);
    Snapshot snapshot(int64_t nowUs);

private:
    struct Pending {
        uint32_t rtpTs;
        int64_t firstUs;
        int64_t lastUs;
    };
    struct Stamp {
        GstClockTime pts;
        int64_t us;
    };

    std::mutex _mutex;
    Snapshot _figures;
    std::deque<Pending> _inJitterBuffer;
    std::deque<Stamp> _arrivals;       // pts -> last packet time, for pictures past the buffer
    std::deque<Stamp> _inDecoder;      // pts -> time the access unit entered the decoder
    std::deque<int64_t> _recentOutputs;  // decoder output times within the last second
    std::deque<int64_t> _recentIntervals; // microseconds between pictures handed over, for the freeze rule
    int64_t _lastHandedOverUs = 0;
};

}  // namespace korvalen::webrtc
