// One long session against the test server and agent: connects until it is controlling with a
// picture, keeps it for the given minutes while pointer moves go out, and prints the process's open
// files, threads and resident memory with the decoded frames at the start, every interval and at
// the end, so that leaks and stalls show as growth or flat lines. The latency log goes under HOME
// (bench/soak.sh points it at a temporary folder and checks the file afterwards). Run inside a
// loopback-only namespace from the source tree (or with KORVALEN_SOURCE_DIR set):
//   unshare --net bash -c 'ip link set lo up; build/bench/soak_bench [minutes] [interval_seconds]'
#include "bench_support.h"
#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "webrtc/peer_connection.h"
#include "webrtc/webrtc_plugin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

using namespace korvalen;
using namespace korvalen::bench;

namespace {

double framesDecoded(webrtc::RTCPeerConnection* pc) {
    try {
        for (const auto& s : awaitTask(pc->getStats()))
            if (s.type == QLatin1String("inbound-rtp") && s.values.value("kind", std::string()) == "video")
                return s.values.value("framesDecoded", 0.0);
    } catch (const std::exception&) {
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!loopbackOnly()) return 2;
    webrtc::WebRtcPlugin::ensureInitialized();
    const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
    const int interval = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

    BenchTestbed testbed;
    if (!testbed.start()) return 1;
    const QString& server = testbed.server;
    const QString& code = testbed.code;

    std::printf("minute  fds  threads  rss_kb  frames_decoded  status\n");
    auto row = [](double minute, double frames, const QString& status) {
        std::printf("%6.1f  %3ld  %7ld  %6ld  %14.0f  %s\n", minute, openFiles(), statusValue("Threads:"),
                    statusValue("VmRSS:"), frames, qPrintable(status));
        std::fflush(stdout);
    };
    row(0, 0, QStringLiteral("(before the session)"));

    int failures = 0;
    try {
        RemoteSurface surface;
        auto state = startSession(server, code, testbed.password, QSizeF(1280, 720), &surface);
        if (!spinUntil([&] { return state->statusText() == QStringLiteral("控制中") && state->renderer()->videoWidth() > 0; },
                       30000)) {
            std::fprintf(stderr, "no control: %s\n", qPrintable(state->statusText()));
            return 1;
        }
        QElapsedTimer connected;
        connected.start();
        const qint64 total = qint64(minutes * 60000);
        double lastFrames = 0;
        for (qint64 next = qint64(interval) * 1000; next <= total + 500; next += qint64(interval) * 1000) {
            // The pointer wanders meanwhile, a few moves a second, as a user's would.
            while (connected.elapsed() < std::min(next, total)) {
                const double t = double(connected.elapsed()) / 1000;
                emit surface.pointerHovered(QPointF(640 + 500 * std::sin(t), 360 + 300 * std::cos(t / 2)));
                spinUntil([] { return false; }, 250);
            }
            const double frames = framesDecoded(state->peerConnection());
            if (frames <= lastFrames || state->statusText() != QStringLiteral("控制中")) ++failures;
            lastFrames = frames;
            row(double(connected.elapsed()) / 60000, frames, state->statusText());
            if (connected.elapsed() >= total) break;
        }
        std::printf("connected_ms %lld\n", (long long)connected.elapsed());
        state->disconnectSession();
        state.reset();
        spinUntil([] { return false; }, 1500);  // background closes finish
        row(double(connected.elapsed()) / 60000, lastFrames, QStringLiteral("(after 断开)"));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "session: %s\n", error.what());
        return 1;
    }
    std::printf("%d interval(s) without new frames or out of control\n", failures);
    return failures ? 1 : 0;
}
