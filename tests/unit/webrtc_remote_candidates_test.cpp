// Which remote candidates reach the engine.
#include "webrtc/remote_candidates.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalen::webrtc;

namespace {

// Checks which ICE candidate lines RemoteCandidates lets through, first by content, then by
// number. The static dropReason judges a line alone, while admit also counts the accepted ones in
// its object; both return a reason for a dropped candidate and nothing for one that may go on.
// This helper builds host candidates that differ only in address, port or tail, so a refusal can
// be traced to that part.
QString line(const char* address, const char* port = "5000", const char* rest = "") {
    return QStringLiteral("candidate:1 1 udp 2122260223 %1 %2 typ host%3")
        .arg(QString::fromLatin1(address), QString::fromLatin1(port), QString::fromLatin1(rest));
}

TEST(RemoteCandidates, AddressesAndPorts) {
    struct Case {
        QString line;
        const char* dropped;  // a part of the reason, or nullptr when it reaches the engine
    };
    const std::vector<Case> cases = {
        {line("127.0.0.1"), nullptr},
        {line("192.168.1.20", "1"), nullptr},
        {line("203.0.113.7", "65535"), nullptr},
        {line("192.0.2.1"), nullptr},  // a documentation address: unroutable, not absurd
        {line("10.0.0.1", "9", " tcptype active"), nullptr},
        {QStringLiteral("candidate:2 1 udp 1686052607 198.51.100.9 61000 typ srflx raddr 0.0.0.0 rport 0"), nullptr},
        {line("::1"), nullptr},
        {line("2001:db8::5"), nullptr},
        {line("fe80::1"), nullptr},
        {line("::ffff:192.0.2.1"), nullptr},
        {line("0.0.0.0", "9"), "unspecified"},
        {line("0.1.2.3"), "unspecified"},
        {line("::"), "unspecified"},
        {line("::ffff:0.0.0.0"), "unspecified"},
        {line("224.0.0.251", "5353"), "multicast"},
        {line("239.255.255.250", "1900"), "multicast"},
        {line("ff02::fb", "5353"), "multicast"},
        {line("::ffff:224.0.0.251"), "multicast"},
        {line("255.255.255.255"), "broadcast"},
        {line("127.0.0.1", "0"), "port 0"},
        {line("127.0.0.1", "65536"), "port 65536"},
        {line("127.0.0.1", "99999"), "port 99999"},
        {line("127.1"), "not an address"},
        {line("1.2.3.256"), "not an address"},
        {line("1.2.3.4.5"), "not an address"},
        {line("0127.0.0.1"), "not an address"},
        {line("1::2::3"), "not an address"},
        {line("6d1a2b3c-1111-2222-3333-444455556666.local"), "mDNS"},
        {line("printer.LOCAL"), "mDNS"},
        {line("localhost"), "host name"},
        {line("attacker-chosen.example.com"), "host name"},
        {QStringLiteral("candidate:1 1 udp 1 127.0.0.1 5000"), "not a candidate"},
        {line("127.0.0.1", "5000", qPrintable(QStringLiteral(" ufrag ") + QString(500, u'x'))), "longer than 512"},
    };
    for (const auto& c : cases) {
        // Cut to 100 characters to keep the overlong line from flooding a failure message.
        SCOPED_TRACE(c.line.left(100).toStdString());
        const auto reason = RemoteCandidates::dropReason(c.line);
        if (!c.dropped) {
            EXPECT_FALSE(reason) << reason->toStdString();
        } else {
            // Must stop the test here, since the next line dereferences the reason.
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->indexOf(QLatin1String(c.dropped)), -1) << reason->toStdString();
        }
    }
}

TEST(RemoteCandidates, AConnectionTakesAtMostItsShareAndDroppedOnesDoNotCount) {
    RemoteCandidates candidates;
    // Refused first on purpose: if these ten used up places, the loop below would fail ten
    // candidates before the bound.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(candidates.admit(line("0.0.0.0")));
    // Each port is different, so every candidate is a new one and the result does not hang on how
    // repeats are treated.
    for (int i = 0; i < RemoteCandidates::kMaxPerConnection; ++i)
        EXPECT_FALSE(candidates.admit(line("127.0.0.1", qPrintable(QString::number(1000 + i))))) << i;
    // The line itself is acceptable, so only the count can refuse it.
    const auto excess = candidates.admit(line("127.0.0.1", "2000"));
    ASSERT_TRUE(excess);
    // The number is spelled out in the text, so a change of kMaxPerConnection has to be followed
    // here.
    EXPECT_NE(excess->indexOf(QLatin1String("more than 64")), -1) << excess->toStdString();
    // The refused excess candidate has not moved the count either.
    EXPECT_EQ(candidates.admitted(), RemoteCandidates::kMaxPerConnection);
}

}  // namespace
