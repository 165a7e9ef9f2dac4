#pragma once
// A share of every UDP packet on lo dropped at random (nftables `numgen random` on the input
// hook, which every loopback packet passes once: media, retransmissions, RTCP, SCTP, both ways),
// for as long as the object lives. Only inside a network namespace of the caller's own: the rule
// would drop the packets of anything else sharing the namespace. Given a port, only the packets
// that arrive at it (one end of a connection, one way). Header only: tests and benchmarks share it.

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace korvalen::test {

class RandomLoss {
public:
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty(); }

    explicit RandomLoss(int percent, int port = 0) {
        const QString match = port > 0 ? QStringLiteral("udp dport %1").arg(port) : QStringLiteral("meta l4proto udp");
        const QString rules = QStringLiteral(
                                  "table inet korvalen_loss {\n"
                                  "  chain input { type filter hook input priority 0; policy accept;\n"
                                  "    %2 numgen random mod 100 < %1 counter drop\n"
                                  "  }\n"
                                  "}\n")
                                  .arg(percent)
                                  .arg(match);
        QProcess nft;
        nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
        if (!nft.waitForStarted(3000)) return;
        nft.write(rules.toUtf8());
        nft.closeWriteChannel();
        active = nft.waitForFinished(5000) && nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
    }
    ~RandomLoss() {
        if (active) run({"delete", "table", "inet", "korvalen_loss"});
    }
    RandomLoss(const RandomLoss&) = delete;
    RandomLoss& operator=(const RandomLoss&) = delete;

    // Packets dropped so far.
    long dropped() const {
        QByteArray listing;
        run({"list", "table", "inet", "korvalen_loss"}, &listing);
        static const QRegularExpression counter(QStringLiteral("counter packets (\\d+)"));
        return counter.match(QString::fromUtf8(listing)).captured(1).toLong();
    }

    bool active = false;

private:
    static bool run(const QStringList& args, QByteArray* output = nullptr) {
        QProcess nft;
        nft.start(QStringLiteral("nft"), args);
        const bool ok = nft.waitForFinished(5000) && nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
        if (output) *output = nft.readAllStandardOutput();
        return ok;
    }
};

}  // namespace korvalen::test
