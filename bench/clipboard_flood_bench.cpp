// Key latency during a flood of "clipboard" signalling messages from the agent. One session
// against the test server and agent; a key press and release every 50 ms, first for a few seconds
// of calm, then while the agent sends `count` clipboard messages as fast as its link takes them.
// A key's latency runs from its planned moment on the tick schedule to the agent's log of it, so a
// busy event loop shows as delay. Prints the percentiles of both phases, the clipboard writes and
// the resident memory; asserts nothing. Run inside a loopback-only namespace:
//   unshare --net bash -c 'ip link set lo up; build/bench/clipboard_flood_bench [count]'
// from the source tree (or with KORVALEN_SOURCE_DIR set).
#include "bench_support.h"
#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace korvalen;
using namespace korvalen::bench;
using Json = nlohmann::ordered_json;

namespace {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json request(QNetworkAccessManager& net, const QString& method, const QUrl& url, const QByteArray& body = {}) {
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = method == QLatin1String("POST") ? net.post(req, body) : net.get(req);
    spinUntil([&] { return reply->isFinished(); }, 30000);
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return Json::parse(answer.begin(), answer.end(), nullptr, false);
}

struct Percentiles {
    double p50 = 0, p95 = 0, max = 0;
    size_t count = 0;
};

Percentiles percentiles(std::vector<double> values) {
    Percentiles p;
    p.count = values.size();
    if (values.empty()) return p;
    std::sort(values.begin(), values.end());
    p.p50 = values[values.size() / 2];
    p.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
    p.max = values.back();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    BenchApplication app(argc, argv);
    if (!app.ready()) return 2;
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;

    BenchTestbed testbed;
    if (!testbed.start()) return 1;
    QNetworkAccessManager net;
    RemoteSurface surface;  // the page's input surface: keys go in through it
    const auto session = startSession(testbed.server, testbed.code, testbed.password, QSizeF(1280, 800), &surface);
    SessionScreenState& state = *session;
    if (!spinUntil([&] { return state.statusText() == QStringLiteral("控制中"); }, 30000)) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    int writes = 0;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [&] { ++writes; });

    // Keys on a fixed schedule: each tick's planned moment is kept, whenever the loop runs it.
    constexpr double tick = 0.05;
    std::vector<double> planned;  // one per key press
    std::vector<double> handed;   // when it went to the control channel
    const double start = wallSeconds();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const double now = wallSeconds();
        // Every tick that fell due while the loop was busy is a press the user made meanwhile.
        const double due = start + tick * double(planned.size());
        if (now < due) return;
        planned.push_back(due);
        handed.push_back(now);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
        QCoreApplication::sendEvent(&surface, &down);
        QCoreApplication::sendEvent(&surface, &up);
    });
    timer.start(5);

    spinUntil([] { return false; }, 3000);
    const size_t calmKeys = planned.size();
    const long rssBefore = statusValue("VmRSS:");
    QUrl flood(testbed.server + QStringLiteral("/test/agent/signal"));
    flood.setQuery(QStringLiteral("repeat=%1").arg(count));
    const double floodStart = wallSeconds();
    request(net, QStringLiteral("POST"), flood, QByteArrayLiteral(R"({"type":"clipboard","text":"flood text"})"));
    // The flood lasts as long as the agent takes to send it; keys go on meanwhile.
    const QString last = QStringLiteral("last text");
    QUrl lastUrl(testbed.server + QStringLiteral("/test/agent/signal"));
    long rssPeak = rssBefore;
    QTimer rssTimer;
    QObject::connect(&rssTimer, &QTimer::timeout, [&] { rssPeak = std::max(rssPeak, statusValue("VmRSS:")); });
    rssTimer.start(100);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 15;
    spinUntil([] { return false; }, seconds * 1000);
    const size_t floodKeys = planned.size();
    request(net, QStringLiteral("POST"), lastUrl, QByteArrayLiteral(R"({"type":"clipboard","text":"last text"})"));
    spinUntil([&] { return QGuiApplication::clipboard()->text() == last; }, 30000);
    const double floodSeconds = wallSeconds() - floodStart;
    timer.stop();
    spinUntil([] { return false; }, 2000);

    // The agent's log: the key presses in order, with the time each arrived.
    const Json log = request(net, QStringLiteral("GET"), QUrl(testbed.server + QStringLiteral("/test/agent/log")));
    std::vector<double> arrived;
    for (const Json& entry : log) {
        const Json& m = entry.value("message", Json());
        if (m.is_object() && m.value("t", "") == "key" && m.value("down", false)) arrived.push_back(entry.value("ts", 0.0));
    }
    std::vector<double> calm, flooded, calmClient, floodedClient;
    for (size_t i = 0; i < planned.size(); ++i)
        (i < calmKeys ? calmClient : floodedClient).push_back((handed[i] - planned[i]) * 1000);
    for (size_t i = 0; i < std::min(arrived.size(), planned.size()); ++i)
        (i < calmKeys ? calm : flooded).push_back((arrived[i] - planned[i]) * 1000);
    std::printf("clipboard flood of %d messages, keys every %.0f ms\n", count, tick * 1000);
    const auto row = [](const char* name, const std::vector<double>& values) {
        const Percentiles p = percentiles(values);
        std::printf("%-28s %4zu keys  p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms\n", name, p.count, p.p50, p.p95, p.max);
    };
    // The client's part: from the planned press to the control channel. The agent's log adds the
    // wire and the agent's own loop, which is busy sending the flood.
    row("calm, to the channel", calmClient);
    row("flood, to the channel", floodedClient);
    row("calm, to the agent's log", calm);
    row("flood, to the agent's log", flooded);
    std::printf("keys planned during the flood: %zu\n", floodKeys - calmKeys);
    std::printf("clipboard writes: %d; last text on the clipboard %.1f s after the flood began: %s\n", writes,
                floodSeconds, QGuiApplication::clipboard()->text() == last ? "yes" : "no");
    std::printf("rss before %ld kB, peak %ld kB\n", rssBefore, rssPeak);
    state.disconnectSession();
    spinUntil([] { return false; }, 500);
    return 0;
}
