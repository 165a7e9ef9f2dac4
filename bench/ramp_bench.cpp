// How fast the agent's sender ramps its bit rate towards us: one session against the test server
// and agent, held for a number of seconds, printing each second the video bit rate received
// (bytesReceived delta), decoded frames, picture size, losses and key frame requests, then a
// summary. A congestion-controlled sender (the browser agent) only climbs past a few hundred
// kbit/s when our transport-wide feedback reaches it. Run inside a loopback-only namespace, from
// the source tree (bench/ramp.sh does both):
//   build/bench/ramp_bench [seconds] [testbed.py options, e.g. --agent browser --fps 60]
#include "bench_support.h"
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "services/http_exchange.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

using namespace korvalen;
using namespace korvalen::bench;

namespace {

struct Sample {
    double seconds = 0;  // since the first frame
    double bytes = 0, frames = 0, lost = 0, nacks = 0, plis = 0, width = 0, height = 0;
    QString codec;
};

Sample sample(const webrtc::RTCStatsReport& report) {
    Sample s;
    QString codecId;
    for (const auto& stats : report) {
        if (stats.type != QLatin1String("inbound-rtp") || stats.values.value("kind", "") != "video") continue;
        s.bytes = number(stats.values, "bytesReceived");
        s.frames = number(stats.values, "framesDecoded");
        s.lost = number(stats.values, "packetsLost");
        s.nacks = number(stats.values, "nackCount");
        s.plis = number(stats.values, "pliCount");
        s.width = number(stats.values, "frameWidth");
        s.height = number(stats.values, "frameHeight");
        codecId = QString::fromStdString(stats.values.value("codecId", ""));
    }
    for (const auto& stats : report)
        if (stats.id == codecId) s.codec = QString::fromStdString(stats.values.value("mimeType", ""));
    return s;
}

// The agent's own view of its sender, when it reports one (the browser agent does): bandwidth
// estimate and encoder target in kbit/s, and what limits the picture's quality.
struct SenderView {
    double estimateKbps = -1, targetKbps = -1;
    std::string limitation;
};

SenderView senderView(const QString& server) {
    SenderView view;
    try {
        const HttpAnswer answer = awaitTask(HttpExchange::send("GET", QUrl(server + QStringLiteral("/test/state")), {},
                                                               {}, std::chrono::milliseconds(2000)));
        const auto state = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
        if (!state.is_object() || !state.contains("agent") || !state["agent"].is_object()) return view;
        const Json& agent = state["agent"];
        if (agent.value("available_outgoing_bitrate", Json()).is_number())
            view.estimateKbps = agent["available_outgoing_bitrate"].get<double>() / 1000;
        if (agent.value("target_bitrate", Json()).is_number())
            view.targetKbps = agent["target_bitrate"].get<double>() / 1000;
        if (agent.value("quality_limitation", Json()).is_string())
            view.limitation = agent["quality_limitation"].get<std::string>();
    } catch (const std::exception&) {
    }
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    BenchApplication app(argc, argv);
    if (!app.ready()) return 2;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QStringList options;
    for (int i = 2; i < argc; ++i) options << QString::fromLocal8Bit(argv[i]);

    BenchTestbed testbed;
    if (!testbed.start(options)) return 1;
    std::unique_ptr<SessionScreenState> state;
    try {
        state = startSession(testbed.server, testbed.code, testbed.password, QSizeF(1920, 1080));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "session: %s\n", error.what());
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    if (!spinUntil([&] { return state->renderer()->videoWidth() > 0; }, 30000)) {
        std::fprintf(stderr, "no picture within 30 s\n");
        return 1;
    }
    const qint64 firstFrameMs = clock.elapsed();
    clock.restart();

    std::vector<Sample> samples;
    Sample last;
    std::printf("first frame after %lld ms\n", (long long)firstFrameMs);
    std::printf("  s  kbit/s    fps  size        lost  nacks  plis  codec       sender: estimate  target  limit\n");
    for (int second = 1; second <= seconds; ++second) {
        spinUntil([] { return false; }, std::max<qint64>(0, second * 1000 - clock.elapsed()));
        webrtc::RTCPeerConnection* pc = state->peerConnection();
        if (!pc) break;
        Sample now;
        try {
            now = sample(awaitTask(pc->getStats()));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "statistics: %s\n", error.what());
            break;
        }
        now.seconds = clock.elapsed() / 1000.0;
        const double dt = now.seconds - last.seconds;
        const double kbps = dt > 0 ? (now.bytes - last.bytes) * 8 / dt / 1000 : 0;
        const double fps = dt > 0 ? (now.frames - last.frames) / dt : 0;
        const SenderView sender = senderView(testbed.server);
        std::printf("%3d  %6.0f  %5.1f  %4.0fx%-5.0f  %4.0f  %5.0f  %4.0f  %-10s  %16.0f  %6.0f  %s\n", second, kbps, fps,
                    now.width, now.height, now.lost, now.nacks, now.plis, qPrintable(now.codec), sender.estimateKbps,
                    sender.targetKbps, sender.limitation.c_str());
        std::fflush(stdout);
        samples.push_back(now);
        last = now;
    }
    state->disconnectSession();
    state.reset();
    spinUntil([] { return false; }, 700);

    if (samples.size() < 6) return 1;
    // The plateau: the mean rate over the last five seconds; the ramp: the first second that
    // reached 80 % of it.
    const Sample& end = samples.back();
    const Sample& fiveBefore = samples[samples.size() - 6];
    const double plateau = (end.bytes - fiveBefore.bytes) * 8 / (end.seconds - fiveBefore.seconds) / 1000;
    double previousBytes = 0, previousSeconds = 0;
    int reached = -1;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double kbps = (samples[i].bytes - previousBytes) * 8 / (samples[i].seconds - previousSeconds) / 1000;
        if (reached < 0 && kbps >= 0.8 * plateau) reached = int(i) + 1;
        previousBytes = samples[i].bytes, previousSeconds = samples[i].seconds;
    }
    std::printf("plateau (last 5 s) %.0f kbit/s, 80 %% of it from second %d; %.0f frames/s over the last 5 s; "
                "final size %.0fx%.0f, codec %s\n",
                plateau, reached, (end.frames - fiveBefore.frames) / (end.seconds - fiveBefore.seconds), end.width,
                end.height, qPrintable(end.codec));
    return 0;
}
