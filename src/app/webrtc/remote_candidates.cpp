/*
 * Decides from the text of a candidate line whether it may be used, and gives the reason when not.
 * admit first applies the stateless dropReason and then the connection's count, the only state
 * here. dropReason checks length, fields and port before addressReason sorts the address into
 * IPv6, IPv4 or a name. An empty result means the line passed.
 */
#include "webrtc/remote_candidates.h"

#include <QStringList>

#include <array>
#include <cstdint>

#include <arpa/inet.h>

namespace korvalen::webrtc {

namespace {

// Strict dotted quad: four decimal parts 0..255. inet_aton's short and hexadecimal forms are not
// addresses a peer would send, and the engine would read them differently from us.
std::optional<std::array<uint8_t, 4>> ipv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::array<uint8_t, 4> bytes{};
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts[i];
        // Empty parts survive the split, so "1..2.3" ends here. Three digits at most also keep
        // toInt from overflowing.
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        for (QChar c : part)
            if (c < u'0' || c > u'9') return std::nullopt;
        const int value = part.toInt();
        if (value > 255) return std::nullopt;
        bytes[i] = uint8_t(value);
    }
    return bytes;
}

std::optional<QString> ipv4Reason(const std::array<uint8_t, 4>& a) {
    if (a[0] == 0) return QStringLiteral("an unspecified address");
    if (a[0] >= 224 && a[0] <= 239) return QStringLiteral("a multicast address");
    if (a == std::array<uint8_t, 4>{255, 255, 255, 255}) return QStringLiteral("the broadcast address");
    return std::nullopt;
}

std::optional<QString> addressReason(const QString& address) {
    // A colon occurs in no dotted quad or host name, so such text is either valid IPv6 or no
    // address.
    if (address.contains(QLatin1Char(':'))) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, address.toLatin1().constData(), &parsed) != 1) return QStringLiteral("not an address");
        const uint8_t* b = parsed.s6_addr;
        bool zero = true;
        for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
        if (zero) return QStringLiteral("an unspecified address");
        if (b[0] == 0xff) return QStringLiteral("a multicast address");
        bool mapped = b[10] == 0xff && b[11] == 0xff;
        for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
        if (mapped) return ipv4Reason({b[12], b[13], b[14], b[15]});
        return std::nullopt;
    }
    if (const auto bytes = ipv4(address)) return ipv4Reason(*bytes);
    bool numeric = true;
    for (QChar c : address) numeric = numeric && (c.isDigit() || c == u'.');
    if (numeric) return QStringLiteral("not an address");
    if (address.endsWith(QLatin1String(".local"), Qt::CaseInsensitive))
        return QStringLiteral("an mDNS name (no mDNS resolver here)");
    return QStringLiteral("a host name");
}

}  // namespace

std::optional<QString> RemoteCandidates::dropReason(const QString& line) {
    // Checked before the split, so an overlong line costs no parsing.
    if (line.size() > kMaxLineLength) return QStringLiteral("longer than %1 characters").arg(kMaxLineLength);
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
    const QStringList fields = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Eight fields reach up to the candidate type, and make the reads of fields 4 and 5 below
    // valid.
    if (fields.size() < 8) return QStringLiteral("not a candidate");
    bool ok = false;
    const int port = fields[5].toInt(&ok);
    // ok is false for text that is no number and for one too large for an int.
    if (!ok || port < 1 || port > 65535) return QStringLiteral("port %1 outside 1..65535").arg(fields[5]);
    if (auto reason = addressReason(fields[4])) return *reason + QStringLiteral(" (") + fields[4] + QLatin1Char(')');
    return std::nullopt;
}

std::optional<QString> RemoteCandidates::admit(const QString& line) {
    // A line dropped by the rules does not use up a place in the count.
    if (auto reason = dropReason(line)) return reason;
    // The 64th good line is admitted and the 65th refused; places are not given back.
    if (_admitted >= kMaxPerConnection) return QStringLiteral("more than %1 candidates").arg(kMaxPerConnection);
    ++_admitted;
    return std::nullopt;
}

}  // namespace korvalen::webrtc
