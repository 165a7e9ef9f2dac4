// Resident memory of a signalling link against a hostile server, next to the same link against a
// quiet one. The server (bench/hostile_signal_server.py) runs as its own process, so only the
// client's memory is counted.
//
//   unshare --net bash -c 'ip link set lo up; build/bench/signal_flood_bench [seconds]'
//
// One row per mode (quiet, ping-flood, fragments), each measured in a process of its own:
// resident memory after connect, its highest value (VmHWM) until the link ended or the time ran
// out, and when and why the link ended.
#include "bench_support.h"
#include "services/signaling_client.h"

#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

using namespace korvalen;

namespace {

struct Figures {
    long connectedKb = -1;
    long peakKb = -1;
    qint64 endedMs = -1;  // -1: still up at the end
    QString reason;
    QString failure;
};

Figures run(const QString& script, const QString& mode, int seconds) {
    Figures figures;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("python3"), {script, mode});
    if (!server.waitForReadyRead(10000)) {
        figures.failure = QStringLiteral("the server did not start");
        return figures;
    }
    const int port = server.readLine().trimmed().toInt();

    SignalingClient client(QStringLiteral("ws://127.0.0.1:%1/ws/signal/bench").arg(port));
    bool ended = false;
    auto subscription = client.listen(&client, [](const Json&) {}, [&] { ended = true; });
    bool connected = false;
    auto opening = [&]() -> QCoro::Task<void> {
        try {
            co_await client.connect();
            connected = true;
        } catch (const std::exception& error) {
            figures.failure = QString::fromUtf8(error.what());
        }
    };
    auto running = opening();
    bench::spinUntil([&] { return connected || !figures.failure.isEmpty(); }, 10000);
    if (!connected) return figures;

    figures.connectedKb = bench::statusValue("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    bench::spinUntil([&] { return ended; }, seconds * 1000LL);
    if (ended) figures.endedMs = clock.elapsed();
    figures.peakKb = bench::statusValue("VmHWM:");
    figures.reason = client.endReason();
    subscription.cancel();
    bench::spinUntil([] { return false; }, 200);
    server.kill();
    server.waitForFinished(3000);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!bench::loopbackOnly()) return 1;
    const QStringList modes = {QStringLiteral("quiet"), QStringLiteral("ping-flood"), QStringLiteral("fragments")};
    const QString mode = argc > 1 && modes.contains(QString::fromLocal8Bit(argv[1])) ? QString::fromLocal8Bit(argv[1]) : QString();
    const int seconds = std::atoi(argc > (mode.isEmpty() ? 1 : 2) ? argv[mode.isEmpty() ? 1 : 2] : "10");
    if (mode.isEmpty()) {
        // Each mode in a fresh process, so that one's high-water mark is not another's.
        std::printf("%-11s %14s %10s %10s  %s\n", "mode", "RSS connected", "RSS peak", "ended at", "why");
        std::fflush(stdout);
        for (const QString& each : modes) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), {each, QString::number(seconds)});
            child.waitForFinished(-1);
        }
        return 0;
    }
    const QByteArray source = qgetenv("KORVALEN_SOURCE_DIR");
    const QString script = (source.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(source)) +
                           QStringLiteral("/bench/hostile_signal_server.py");
    const Figures f = run(script, mode, seconds);
    if (!f.failure.isEmpty()) {
        std::printf("%-11s failed: %s\n", qPrintable(mode), f.failure.toUtf8().constData());
        return 1;
    }
    const QString ended = f.endedMs < 0 ? QStringLiteral("still up") : QStringLiteral("%1 ms").arg(f.endedMs);
    std::printf("%-11s %11.1f MB %7.1f MB %10s  %s\n", qPrintable(mode), f.connectedKb / 1024.0, f.peakKb / 1024.0,
                qPrintable(ended), f.reason.isEmpty() ? "-" : f.reason.toUtf8().constData());
    return 0;
}
