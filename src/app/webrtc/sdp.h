#pragma once
// Reading session descriptions and candidate lines.

#include "webrtc/types.h"

#include <gst/sdp/sdp.h>

#include <QStringList>

#include <optional>

namespace korvalen::webrtc {

class Sdp {
public:
    // Parses SDP text; throws RTCError when it is not a usable session description.
    static GstSDPMessage* parse(const QString& text);
    static std::optional<QString> midOf(const QString& sdp, int mlineIndex);
    static std::optional<int> mlineOf(const QString& sdp, const QString& mid);
    static std::vector<QString> mediaKinds(const QString& sdp);

    struct Rtpmap {
        QString mimeType;
        int clockRate = 0;
        QString fmtp;
    };
    static std::optional<Rtpmap> rtpmapOf(const QString& sdp, int payloadType);

    struct Msid {
        QStringList streams;
        QString track;
    };
    static Msid msidOf(const QString& sdp, int mlineIndex);

    // The section's direction attribute ("sendrecv" when none is given, "inactive" for a rejected
    // section); empty when there is no such section.
    static QString directionOf(const QString& sdp, int mlineIndex);

    // The candidate line, without "a=": "candidate:<foundation> <component> <transport> <priority>
    // <address> <port> typ <type> ...". Throws RTCError otherwise.
    static QString checkCandidate(const QString& line);
};

}  // namespace korvalen::webrtc
