#pragma once
// Reading session descriptions and candidate lines.

#include "webrtc/types.h"

#include <gst/sdp/sdp.h>

#include <QStringList>

#include <memory>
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

    // One description parsed once, for several questions about it: a remote one may be 128 KiB,
    // about 1 ms of parsing on the UI thread each time. The static forms above parse each time.
    class Parsed {
    public:
        explicit Parsed(const QString& sdp);
        std::vector<QString> mediaKinds() const;
        std::optional<QString> midOf(int mlineIndex) const;
        std::optional<int> mlineOf(const QString& mid) const;
        Msid msidOf(int mlineIndex) const;
        QString directionOf(int mlineIndex) const;
        // The first data section's a=max-message-size: 65536 when it gives none or an unreadable
        // one (RFC 8841's default); nothing when there is no data section.
        std::optional<quint64> maxMessageSize() const;

    private:
        const GstSDPMedia* media(int mlineIndex) const;  // null when there is no such section
        std::shared_ptr<GstSDPMessage> _message;         // null when the text does not parse
    };

    // The candidate line, without "a=": "candidate:<foundation> <component> <transport> <priority>
    // <address> <port> typ <type> ...". Throws RTCError otherwise.
    static QString checkCandidate(const QString& line);
};

}  // namespace korvalen::webrtc
