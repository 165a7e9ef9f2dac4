/*
 * Turns session description text into GStreamer's parsed form and answers questions about single
 * media sections. Sdp::parse is the strict way in: it throws on an unusable description and hands
 * the raw message to its caller. The other lookups are lenient: text that does not parse gives an
 * empty result instead of an exception. Parsed keeps one message for several questions, and the
 * static forms build a temporary Parsed for a single one. Candidate lines take a separate path,
 * checked against a pattern without the SDP parser.
 */
#include "webrtc/sdp.h"

#include <QRegularExpression>

#include <memory>

namespace korvalen::webrtc {

namespace {

struct MessageDeleter {
    void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
using Message = std::unique_ptr<GstSDPMessage, MessageDeleter>;

// Null means the text did not parse; the caller decides whether that is an error or just an empty
// answer.
Message tryParse(const QString& text) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const QByteArray bytes = text.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()), guint(bytes.size()), message) !=
        GST_SDP_OK) {
        // No Message owns the pointer yet on this path, so it has to be freed by hand.
        gst_sdp_message_free(message);
        return nullptr;
    }
    return Message(message);
}

// An absent attribute and one with an empty value both come back as an empty string, so callers
// cannot tell them apart.
QString attribute(const GstSDPMedia* media, const char* key) {
    const char* value = gst_sdp_media_get_attribute_val(media, key);
    return value ? QString::fromUtf8(value) : QString();
}

}  // namespace

// The caller owns the returned message and must free it. Until the release at the end the
// unique_ptr holds it, so each throw after parsing frees it too.
GstSDPMessage* Sdp::parse(const QString& text) {
    if (!text.trimmed().startsWith(QLatin1String("v=")))
        throw RTCError("malformed session description: it does not start with v=");
    Message message = tryParse(text);
    if (!message) throw RTCError("malformed session description");
    const char* version = gst_sdp_message_get_version(message.get());
    if (!version || QByteArray(version) != "0") throw RTCError("malformed session description: version");
    if (gst_sdp_message_medias_len(message.get()) == 0)
        throw RTCError("malformed session description: no media section");
    for (guint i = 0; i < gst_sdp_message_medias_len(message.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), i);
        if (!gst_sdp_media_get_media(media) || gst_sdp_media_formats_len(media) == 0)
            throw RTCError("malformed session description: media section " + std::to_string(i));
        // A section with port 0 needs no mid here, and neither does one in a description without a
        // session-level group attribute. Otherwise the mid is required, since a bundle group
        // refers to its sections by mid.
        if (gst_sdp_media_get_port(media) != 0 && !gst_sdp_media_get_attribute_val(media, "mid") &&
            gst_sdp_message_get_attribute_val(message.get(), "group"))
            throw RTCError("malformed session description: bundled section " + std::to_string(i) + " has no mid");
    }
    return message.release();
}

Sdp::Parsed::Parsed(const QString& sdp) : _message(tryParse(sdp).release(), MessageDeleter{}) {}

// Null for a negative index, one past the end, or text that did not parse. The loops below that
// run until media(i) is null rely on this: unparsable text gives them no rounds at all.
const GstSDPMedia* Sdp::Parsed::media(int mlineIndex) const {
    if (!_message || mlineIndex < 0 || guint(mlineIndex) >= gst_sdp_message_medias_len(_message.get())) return nullptr;
    return gst_sdp_message_get_media(_message.get(), guint(mlineIndex));
}

std::optional<QString> Sdp::Parsed::midOf(int mlineIndex) const {
    const GstSDPMedia* section = media(mlineIndex);
    const QString mid = section ? attribute(section, "mid") : QString();
    if (mid.isEmpty()) return std::nullopt;
    return mid;
}

std::optional<int> Sdp::Parsed::mlineOf(const QString& mid) const {
    for (int i = 0; media(i); ++i)
        if (attribute(media(i), "mid") == mid) return i;
    return std::nullopt;
}

std::vector<QString> Sdp::Parsed::mediaKinds() const {
    std::vector<QString> kinds;
    for (int i = 0; media(i); ++i) kinds.push_back(QString::fromUtf8(gst_sdp_media_get_media(media(i))));
    return kinds;
}

// Reads both forms, "a=msid:" and the per-SSRC one, into a single result: stream ids are collected
// without repeats, and the first track id found wins.
Sdp::Msid Sdp::Parsed::msidOf(int mlineIndex) const {
    Msid msid;
    const GstSDPMedia* section = media(mlineIndex);
    if (!section) return msid;
    for (guint a = 0; a < gst_sdp_media_attributes_len(section); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(section, a);
        if (!attr->key || !attr->value) continue;
        QString value = QString::fromUtf8(attr->value).trimmed();
        if (qstrcmp(attr->key, "ssrc") == 0) {
            // a=ssrc:<ssrc> msid:<stream> <track>
            const int at = value.indexOf(QLatin1String("msid:"));
            if (at < 0) continue;
            // Skips the five characters of "msid:". For "1234 msid:s0 t0" the match is at 5, so
            // "s0 t0" remains, the same shape as a plain msid value.
            value = value.mid(at + 5);
        } else if (qstrcmp(attr->key, "msid") != 0) {
            continue;
        }
        const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.isEmpty()) continue;
        // "-" stands for no stream, so it is not listed, but the track id after it still counts.
        if (parts[0] != QLatin1String("-") && !msid.streams.contains(parts[0])) msid.streams << parts[0];
        if (parts.size() > 1 && msid.track.isEmpty()) msid.track = parts[1];
    }
    return msid;
}

QString Sdp::Parsed::directionOf(int mlineIndex) const {
    const GstSDPMedia* section = media(mlineIndex);
    if (!section) return {};
    bool bundleOnly = false;
    QString direction;
    for (guint a = 0; a < gst_sdp_media_attributes_len(section); ++a) {
        const char* key = gst_sdp_media_get_attribute(section, a)->key;
        if (!key) continue;
        if (qstrcmp(key, "bundle-only") == 0) bundleOnly = true;
        // The first direction in the section wins. The loop still runs to the end, because
        // bundle-only may come after it.
        for (const char* known : {"sendrecv", "sendonly", "recvonly", "inactive"})
            if (direction.isEmpty() && qstrcmp(key, known) == 0) direction = QString::fromLatin1(known);
    }
    // Port 0 normally means a rejected section, but a bundle-only one also carries port 0 while
    // being in use, so its own direction stands.
    if (gst_sdp_media_get_port(section) == 0 && !bundleOnly) return QStringLiteral("inactive");
    return direction.isEmpty() ? QStringLiteral("sendrecv") : direction;
}

std::optional<quint64> Sdp::Parsed::maxMessageSize() const {
    for (int i = 0; media(i); ++i) {
        if (qstrcmp(gst_sdp_media_get_media(media(i)), "application") != 0) continue;
        bool ok = false;
        // An explicit 0 is returned as 0, not as the default; RTCSctpTransport reads it as no
        // limit.
        const quint64 size = attribute(media(i), "max-message-size").toULongLong(&ok);
        return ok ? size : quint64(65536);
    }
    return std::nullopt;
}

// The temporary Parsed lives until the end of each return statement, and the results are values of
// their own, so nothing points into the freed message.
std::optional<QString> Sdp::midOf(const QString& sdp, int mlineIndex) { return Parsed(sdp).midOf(mlineIndex); }
std::optional<int> Sdp::mlineOf(const QString& sdp, const QString& mid) { return Parsed(sdp).mlineOf(mid); }
std::vector<QString> Sdp::mediaKinds(const QString& sdp) { return Parsed(sdp).mediaKinds(); }
Sdp::Msid Sdp::msidOf(const QString& sdp, int mlineIndex) { return Parsed(sdp).msidOf(mlineIndex); }
QString Sdp::directionOf(const QString& sdp, int mlineIndex) { return Parsed(sdp).directionOf(mlineIndex); }

std::optional<Sdp::Rtpmap> Sdp::rtpmapOf(const QString& sdp, int payloadType) {
    Message message = tryParse(sdp);
    if (!message) return std::nullopt;
    // The trailing space keeps payload type 9 from matching "96 H264/90000".
    const QString prefix = QString::number(payloadType) + QLatin1Char(' ');
    for (guint i = 0; i < gst_sdp_message_medias_len(message.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), i);
        // Starts afresh for each section, so an fmtp line is never joined to another section's
        // rtpmap. Within a section the two may come in either order.
        std::optional<Rtpmap> found;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (!attr->key || !attr->value) continue;
            const QString value = QString::fromUtf8(attr->value);
            if (!value.startsWith(prefix)) continue;
            const QString rest = value.mid(prefix.size()).trimmed();
            if (qstrcmp(attr->key, "rtpmap") == 0) {
                const QStringList parts = rest.split(QLatin1Char('/'));
                if (!found) found.emplace();
                // In a video section, "96 H264/90000" gives "video/H264" and a clock rate of
                // 90000.
                found->mimeType = QString::fromUtf8(gst_sdp_media_get_media(media)) + QLatin1Char('/') + parts.value(0);
                found->clockRate = parts.value(1).toInt();
            } else if (qstrcmp(attr->key, "fmtp") == 0) {
                if (!found) found.emplace();
                found->fmtp = rest;
            }
        }
        // An fmtp line without an rtpmap leaves the type empty; the search then goes on to the
        // next section.
        if (found && !found->mimeType.isEmpty()) return found;
    }
    return std::nullopt;
}

QString Sdp::checkCandidate(const QString& line) {
    QString text = line.trimmed();
    if (text.startsWith(QLatin1String("a="))) text = text.mid(2);
    // Anchored at both ends; anything after the type must be set off by a space. The transport is
    // taken in all lower or all upper case, not mixed.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^candidate:\S+ \d{1,3} (udp|tcp|UDP|TCP) \d{1,10} [0-9A-Za-z.:\-]+ \d{1,5} typ (host|srflx|prflx|relay)( .*)?$)"));
    if (!pattern.match(text).hasMatch()) throw RTCError("unparsable ICE candidate");
    return text;
}

}  // namespace korvalen::webrtc
