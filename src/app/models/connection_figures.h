#pragma once
// What the connection panel shows for one second of a session: figures derived from two
// consecutive statistics reports (rates and per-picture times over the interval between them)
// and the view latencies recorded in that interval, and their texts. Pure: no clock, no Qt objects.

#include "webrtc/types.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace korvalen {

struct ConnectionFigures {
    // From the current report alone.
    std::optional<int> frameWidth, frameHeight;
    QString codec;    // "H.264", from the codec object's mimeType
    QString decoder;  // decoderImplementation
    std::optional<bool> hardwareDecoder;  // powerEfficientDecoder
    std::optional<double> jitterMs;
    std::optional<double> roundTripMs;  // remote-outbound-rtp roundTripTime, else the pair's currentRoundTripTime
    std::optional<double> freezes, framesDropped;  // since the stream began
    QString localCandidateType, remoteCandidateType, protocol;
    bool relay = false;  // either side of the selected pair is a relay candidate

    // Over the interval, from the counters of both reports' inbound video object.
    std::optional<double> fpsReceived, fpsDecoded;
    std::optional<double> bitrateBps;
    std::optional<double> packetsLost, lossPercent;
    std::optional<double> jitterBufferMs, decodeMs;  // per picture

    // From the view's own record over the interval.
    std::optional<double> fpsShown;
    std::optional<double> viewP50Ms, viewP95Ms;
};

// `previous` is the report one interval of `seconds` before `current` (as they arrived), or none
// for the first; `viewLatenciesMs` the view's record over that interval, or none when it is not
// known. Rates of the stream's counters go over the objects' own time stamps where they have them. A counter
// that went backwards (another stream) gives no rate for that interval.
ConnectionFigures deriveFigures(const webrtc::RTCStatsReport* previous, const webrtc::RTCStatsReport& current,
                                double seconds, std::optional<std::vector<double>> viewLatenciesMs);

// The received video bit rate over the interval, bits per second; none without both counters.
std::optional<double> receivedBitrate(const webrtc::RTCStatsReport* previous, const webrtc::RTCStatsReport& current,
                                      double seconds);

// One row of the panel: its label and value in plain Simplified Chinese with units ("—" where a
// figure is unknown), and its tooltip, the exact statistics names the value comes from.
struct FigureRow {
    QString label, value, tip;
};
std::vector<FigureRow> figureRows(const ConnectionFigures& figures);

}  // namespace korvalen
