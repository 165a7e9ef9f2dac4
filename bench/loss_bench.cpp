// Loss against a libwebrtc sender: the browser agent (headless Chromium, H.264, 1280x720@30)
// sends to our receiver, then to a Chromium receiver (bench/chromium_window_receiver.mjs), each in a
// session of its own, while a share of every UDP packet is dropped both ways. Per loss level and
// receiver: decoded frame rate, freezes, key-frame requests and NACKs (as we count them and as the
// sender counted them), packets lost after repair, and how many of the pictures shown were whole
// (the agent's stripes, tests/support/agent_picture.h). Run inside a loopback-only namespace, from
// the source tree (bench/loss.sh does both):
//   build/bench/loss_bench [--losses 5,10,20] [--seconds 20] [--settle 2] [--receivers ours,chromium]
#include "bench_support.h"
#include "support/agent_picture.h"
#include "support/random_loss.h"

#include "screens/session_screen.h"
#include "services/api_client.h"
#include "services/http_exchange.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace korvalen;
using namespace korvalen::bench;
using korvalen::test::AgentPicture;
using korvalen::test::RandomLoss;

namespace {

// One receiver's figures over the measured window; -1 where a receiver does not report one.
struct Figures {
    // Counters are doubles so that a single member-pointer type can address them all. The jitter
    // buffer fields are running totals over the window, not averages; printTable divides them by
    // jitterBufferEmitted. checked counts only pictures that could be read, and unreadable ones
    // are counted apart from it.
    double windowS = 0, framesDecoded = 0, freezes = 0, freezeS = 0, pli = 0, fir = 0, nack = 0, lost = 0,
           received = 0, retransmitted = 0, checked = 0, broken = 0, unreadable = 0, worst = 0, dropped = 0,
           jitterBufferDelay = 0, jitterBufferEmitted = 0, jitterBufferTarget = 0;
    // The sender's own counts over the same window.
    double senderPli = 0, senderFir = 0, senderNack = 0, keyFrames = 0, framesEncoded = 0, resent = 0;
    // Empty when the run went through. Otherwise the fields keep whatever was set before the
    // failure, and printTable still gives the run a column.
    std::string error;
};

// Returns the agent's part of the test server's state, or an empty object when the request, the
// parse or the shape check fails, so a failed poll does not end a run.
Json agentState(const QString& server) {
    try {
        const HttpAnswer answer = awaitTask(HttpExchange::send("GET", QUrl(server + QStringLiteral("/test/state")), {},
                                                               {}, std::chrono::milliseconds(3000)));
        // With exceptions turned off, malformed JSON gives a discarded value, which the is_object
        // test below turns away.
        const auto state = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
        if (state.is_object() && state.contains("agent") && state["agent"].is_object()) return state["agent"];
    } catch (const std::exception&) {
    }
    return Json::object();
}

// The agent's counters keep running, so a window's figure is the difference of two snapshots:
// frames_encoded at 300 before and 900 after gives 600. Fields are overwritten, not summed.
void addSenderDelta(Figures& f, const Json& before, const Json& after) {
    auto d = [&](const char* key) { return number(after, key) - number(before, key); };
    f.senderPli = d("pli_count");
    f.senderFir = d("fir_count");
    f.senderNack = d("nack_count");
    f.keyFrames = d("key_frames_encoded");
    f.framesEncoded = d("frames_encoded");
    f.resent = d("retransmitted_packets_sent");
}

// The receiver figures both receivers report, by their names in the statistics.
struct ReceiverFigure {
    // Names the member of Figures to fill, so one loop can serve the whole table.
    double Figures::*field;
    const char* name;
};
constexpr ReceiverFigure receiverFigures[] = {
    {&Figures::framesDecoded, "framesDecoded"},
    {&Figures::freezes, "freezeCount"},
    {&Figures::freezeS, "totalFreezesDuration"},
    {&Figures::pli, "pliCount"},
    {&Figures::fir, "firCount"},
    {&Figures::nack, "nackCount"},
    {&Figures::lost, "packetsLost"},
    {&Figures::received, "packetsReceived"},
    {&Figures::retransmitted, "retransmittedPacketsReceived"},
    {&Figures::jitterBufferDelay, "jitterBufferDelay"},
    {&Figures::jitterBufferEmitted, "jitterBufferEmittedCount"},
    {&Figures::jitterBufferTarget, "jitterBufferTargetDelay"},
};

// Both snapshots must come from the same session, as the counters are cumulative. A figure
// reported by both receivers needs just a field and a row in the table above to be picked up here.
void addReceiverDelta(Figures& f, const Json& before, const Json& after) {
    for (const ReceiverFigure& figure : receiverFigures)
        f.*figure.field = number(after, figure.name) - number(before, figure.name);
}

// Opens a session, waits for a picture, lets it settle, then takes statistics on either side of
// the lossy window. Errors are kept in the result instead of thrown, so the teardown at the end
// runs either way and the remaining runs go on.
Figures runOurs(const BenchTestbed& testbed, int percent, int settleS, int seconds) {
    Figures f;
    std::unique_ptr<SessionScreenState> state;
    QVideoSink sink;
    // Gates the frame handler: pictures shown while settling, or after the window has closed, must
    // not count.
    bool measuring = false;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&](const QVideoFrame& frame) {
        if (!measuring) return;
        // A negative error means the picture could not be read, so it enters neither broken nor
        // worst.
        const double error = AgentPicture::error(frame, true);
        if (error < 0) ++f.unreadable;
        else {
            ++f.checked;
            if (error > AgentPicture::kBroken) ++f.broken;
            f.worst = std::max(f.worst, error);
        }
    });
    try {
        state = startSession(testbed.server, testbed.code, testbed.password, QSizeF(1920, 1080));
        state->renderer()->setVideoSink(&sink);
        if (!spinUntil([&] { return state->renderer()->videoWidth() > 0; }, 30000)) throw std::runtime_error("no picture in 30 s");
        // The condition never holds, so this waits out the full time: a settle of 2 gives 2000 ms.
        spinUntil([] { return false; }, settleS * 1000);
        // Both opening snapshots are taken before any loss starts, so the losses of the window
        // fall between them and the closing ones.
        const Json before = inboundVideo(awaitTask(state->peerConnection()->getStats()));
        const Json senderBefore = agentState(testbed.server);
        QElapsedTimer clock;
        {
            // The enclosing braces end this object's life before the closing statistics are
            // requested. Its drop count therefore has to be read inside them.
            RandomLoss loss(percent);
            // Inactive rules are an error only when loss was asked for; 0 % is a valid baseline
            // run.
            if (percent > 0 && !loss.active) throw std::runtime_error("nft cannot change this namespace's rules");
            clock.start();
            measuring = true;
            spinUntil([] { return false; }, seconds * 1000);
            measuring = false;
            f.dropped = double(loss.dropped());
        }
        const Json after = inboundVideo(awaitTask(state->peerConnection()->getStats()));
        // Read after the statistics arrive, so the window covers the time the counters covered: 20
        // s of waiting and 150 ms for the answer give 20.15.
        f.windowS = clock.elapsed() / 1000.0;
        addSenderDelta(f, senderBefore, agentState(testbed.server));
        addReceiverDelta(f, before, after);
    } catch (const std::exception& error) {
        f.error = error.what();
    }
    // state is null if the session could not be started. The sink is a local of this function, so
    // the renderer has to let go of it before the session is taken down.
    if (state) {
        state->renderer()->setVideoSink(nullptr);
        state->disconnectSession();
        state.reset();
    }
    // A pause between sessions, so that this one can finish closing before the next one opens.
    spinUntil([] { return false; }, 1000);
    return f;
}

// Here the measuring happens in a node child process. It is given the session's websocket URL and
// answers on standard output with two lines: "window" when measuring begins, then one line of JSON
// with the samples and picture counts. This side adds the loss and the sender's counts.
Figures runChromium(const BenchTestbed& testbed, int percent, int settleS, int seconds) {
    Figures f;
    QProcess node;
    try {
        const SessionInfo session = awaitTask(ApiClient::createSession(testbed.server, testbed.code, testbed.password));
        const QString sourceDir = qEnvironmentVariable("KORVALEN_SOURCE_DIR", QDir::currentPath());
        // Only standard error goes through to the terminal; standard output stays readable here
        // because it carries the two lines.
        node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        node.start(QStringLiteral("node"), {sourceDir + QStringLiteral("/bench/chromium_window_receiver.mjs"),
                                            ApiClient::websocketUrl(session), QStringLiteral("--settle"),
                                            QString::number(settleS), QStringLiteral("--seconds"), QString::number(seconds),
                                            QStringLiteral("--check-pictures")});
        // Gives an empty array on timeout or when the child exits without a line. Both callers
        // treat that as failure: it is not "window", and it does not parse as JSON.
        auto line = [&](qint64 ms) {
            spinUntil([&] { return node.canReadLine() || node.state() == QProcess::NotRunning; }, ms);
            return node.canReadLine() ? node.readLine().trimmed() : QByteArray();
        };
        if (line(60000) != "window") throw std::runtime_error("the Chromium receiver did not start its window");
        const Json senderBefore = agentState(testbed.server);
        QByteArray result;
        {
            RandomLoss loss(percent);
            if (percent > 0 && !loss.active) throw std::runtime_error("nft cannot change this namespace's rules");
            // The 30 s on top are slack for the result to arrive; 20 s of measuring allows 50000
            // ms, but the wait ends as soon as a line is there.
            result = line((seconds + 30) * 1000);
            f.dropped = double(loss.dropped());
        }
        addSenderDelta(f, senderBefore, agentState(testbed.server));
        const Json r = Json::parse(result.begin(), result.end(), nullptr, false);
        // The order of the tests matters: contains and the lookup of samples rely on the value
        // being an object. Two samples are the least that can give a difference.
        if (!r.is_object() || r.contains("fatal") || !r.contains("samples") || r["samples"].size() < 2)
            throw std::runtime_error("Chromium receiver: " + result.left(300).toStdString());
        // The page's statistics once a second: the window is from its first to its last.
        const Json& first = r["samples"].front();
        const Json& last = r["samples"].back();
        f.windowS = number(last, "t") - number(first, "t");
        addReceiverDelta(f, first, last);
        // Without picture counts in the result, an empty object stands in for them.
        const Json pictures = r.value("pictures", Json::object());
        f.checked = number(pictures, "checked");
        f.broken = number(pictures, "broken");
        f.unreadable = number(pictures, "unreadable");
        f.worst = number(pictures, "worst");
    } catch (const std::exception& error) {
        f.error = error.what();
    }
    // Also reached after an error. The child gets 10 s to exit by itself before it is killed, so
    // that it does not run on into the next session.
    node.waitForFinished(10000);
    if (node.state() != QProcess::NotRunning) node.kill();
    spinUntil([] { return false; }, 1000);
    return f;
}

// Prints one column per run. Labels take 38 characters and columns 12, so every format handed to
// row must keep the width of 12 and take exactly one double.
void printTable(int percent, const std::vector<std::pair<std::string, Figures>>& runs) {
    std::printf("\n%d %% loss both ways\n%-38s", percent, "");
    for (const auto& [name, f] : runs) std::printf("%12s", name.c_str());
    std::printf("\n");
    for (const auto& [name, f] : runs)
        if (!f.error.empty()) std::printf("  %s: %s\n", name.c_str(), f.error.c_str());
    auto row = [&](const char* label, auto value, const char* format = "%12.1f") {
        std::printf("%-38s", label);
        for (const auto& [name, f] : runs) std::printf(format, double(value(f)));
        std::printf("\n");
    };
    const char* whole = "%12.0f";
    row("window s", [](const Figures& f) { return f.windowS; });
    row("packets dropped (both ways)", [](const Figures& f) { return f.dropped; }, whole);
    // A run that failed before its window was measured has windowS 0; the guard prints 0 instead
    // of dividing by it. 590 frames in 20 s print as 29.5.
    row("decoded fps", [](const Figures& f) { return f.windowS > 0 ? f.framesDecoded / f.windowS : 0; });
    row("sender fps (frames encoded)", [](const Figures& f) { return f.windowS > 0 ? f.framesEncoded / f.windowS : 0; });
    row("freezes", [](const Figures& f) { return f.freezes; }, whole);
    row("freeze s", [](const Figures& f) { return f.freezeS; }, "%12.2f");
    row("jitter buffer ms per picture", [](const Figures& f) {
        // Total seconds over pictures emitted, in ms: 60 s over 600 pictures is 100 ms each.
        return f.jitterBufferEmitted > 0 ? 1000 * f.jitterBufferDelay / f.jitterBufferEmitted : 0; });
    // Ours: how long the jitter buffer waits for a missing packet (a packet that never comes holds
    // the picture this long); Chromium's: the delay it holds pictures to.
    row("jitter buffer target ms per picture", [](const Figures& f) {
        return f.jitterBufferEmitted > 0 ? 1000 * f.jitterBufferTarget / f.jitterBufferEmitted : 0; });
    row("PLI sent (receiver's count)", [](const Figures& f) { return f.pli; }, whole);
    row("FIR sent (receiver's count)", [](const Figures& f) { return f.fir; }, whole);
    row("PLI / FIR the sender got", [](const Figures& f) { return f.senderPli + f.senderFir; }, whole);
    row("key-frame requests per minute", [](const Figures& f) {
        // Scaled to a minute so that windows of different length compare: 4 PLI and 1 FIR in 20 s
        // make 15.
        return f.windowS > 0 ? (f.senderPli + f.senderFir) * 60 / f.windowS : 0; });
    row("key frames encoded", [](const Figures& f) { return f.keyFrames; }, whole);
    row("NACKs sent (receiver's count)", [](const Figures& f) { return f.nack; }, whole);
    row("NACKs the sender got", [](const Figures& f) { return f.senderNack; }, whole);
    row("packets retransmitted by the sender", [](const Figures& f) { return f.resent; }, whole);
    row("retransmissions received", [](const Figures& f) { return f.retransmitted; }, whole);
    row("packets lost after repair", [](const Figures& f) { return f.lost; }, whole);
    row("pictures checked", [](const Figures& f) { return f.checked; }, whole);
    row("pictures broken", [](const Figures& f) { return f.broken; }, whole);
    row("pictures unreadable", [](const Figures& f) { return f.unreadable; }, whole);
    row("worst picture error", [](const Figures& f) { return f.worst; });
    std::fflush(stdout);
}

// The first match wins, and a name given last without a value is ignored. The split yields at
// least one element even for an empty value, which is what lets main call front() unchecked.
QStringList listOption(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], name) == 0) return QString::fromLocal8Bit(argv[i + 1]).split(QLatin1Char(','));
    return QString::fromLatin1(fallback).split(QLatin1Char(','));
}

}  // namespace

// Exits with 2 when the application is not ready and 1 when the testbed does not start. Failed
// runs show in the table and leave the exit code at 0.
int main(int argc, char** argv) {
    BenchApplication app(argc, argv);
    if (!app.ready()) return 2;
    const auto losses = listOption(argc, argv, "--losses", "5,10,20");
    const auto receivers = listOption(argc, argv, "--receivers", "ours,chromium");
    // Text that is not a number converts to 0 and so ends up at the minimum of 3.
    const int seconds = std::max(3, listOption(argc, argv, "--seconds", "20").front().toInt());
    const int settle = std::max(0, listOption(argc, argv, "--settle", "2").front().toInt());

    BenchTestbed testbed;
    if (!testbed.start({QStringLiteral("--agent"), QStringLiteral("browser"), QStringLiteral("--fps"), QStringLiteral("30")}))
        return 1;
    std::printf("browser agent, H.264 1280x720@30; %d s window after %d s of picture; loss both ways\n", seconds, settle);
    for (const QString& loss : losses) {
        // An entry that is not a number becomes 0, which runs without loss.
        const int percent = loss.toInt();
        std::vector<std::pair<std::string, Figures>> runs;
        for (const QString& receiver : receivers) {
            // Receivers run one after another, so each has the agent and the loss rules to itself.
            // An unknown name adds no column.
            if (receiver == QLatin1String("ours")) runs.emplace_back("ours", runOurs(testbed, percent, settle, seconds));
            else if (receiver == QLatin1String("chromium"))
                runs.emplace_back("chromium", runChromium(testbed, percent, settle, seconds));
        }
        // Printed after each level, so finished levels stay on screen if a later one is
        // interrupted.
        printTable(percent, runs);
    }
    return 0;
}
