// A shaped or long link against a libwebrtc sender: the browser agent (headless Chromium, H.264,
// 1280x720@30) sends to our receiver (a session in the application's video view, in a real window)
// and to a Chromium receiver (bench/chromium_window_receiver.mjs), taking turns, each in a session of
// its own, over one link between two network namespaces. bench/link.sh makes the link and runs this
// in the receivers' namespace; it is not meant to be run by hand.
//
// Cases: "R" a steady R Mbit/s, "drop" 8 Mbit/s then 2 then 8 (a third of the window each), "D+J"
// a delay of D ms each way with J ms of jitter (the link is made so by link.sh). Per case and
// receiver: decoded frames per second, freezes and frozen time (W3C rule), the sender's encoder
// target, capture -> arrival delay, key-frame requests as the receiver and the sender counted them.
//
// Capture -> arrival: the RTP timestamp of a libwebrtc sender is its picture's capture time (90 kHz),
// and the RTP header travels in the clear, so each media packet seen arriving on the receivers' end
// of the link (a packet socket) gives arrival - capture plus one constant offset. Per picture, its
// last packet on the media stream (first sendings; repairs show in the jitter buffer's figure);
// printed above the window's lowest, so it is the delay the link and the sender's queue added.
// Both receivers are measured the same way, at the same place.
#include "bench_support.h"

#include "platform/presentation.h"
#include "services/http_exchange.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QQuickItem>
#include <QQuickView>

#include <gst/gst.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace korvalen;
using namespace korvalen::bench;

GST_DEBUG_CATEGORY_STATIC(linkBenchDebug);
#define GST_CAT_DEFAULT linkBenchDebug

namespace {

int64_t nowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Only the loopback interface and the link link.sh made (addresses in 10.201.77.0/24) may exist.
bool ownLinkOnly() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal()) continue;
            if (!address.isInSubnet(QHostAddress(QStringLiteral("10.201.77.0")), 24)) {
                std::fprintf(stderr, "link_bench: %s is not the link's own address; run bench/link.sh\n",
                             qPrintable(address.toString()));
                return false;
            }
        }
    }
    return true;
}

// Media packets arriving on an interface: per RTP timestamp of the media stream, when its last
// first-sending came. A thread of its own reads the socket.
class ArrivalWatch {
public:
    explicit ArrivalWatch(const QString& interface) {
        // Every protocol: only such a socket sees the interface's outgoing packets too.
        _socket = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (_socket < 0) return;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = int(if_nametoindex(interface.toLocal8Bit().constData()));
        if (address.sll_ifindex == 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(_socket);
            _socket = -1;
            return;
        }
        _thread = std::thread([this] { read(); });
    }
    ~ArrivalWatch() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_socket >= 0) ::close(_socket);
    }
    bool ok() const { return _socket >= 0; }

    void start() {
        std::lock_guard lock(_mutex);
        _pictures.clear();
        _counts.clear();
        _outgoingBytes = 0;
    }
    // IP bytes the receivers' end sent since start().
    uint64_t outgoingBytes() const { return _outgoingBytes.load(); }
    // Per picture since start(): arrival - capture above the lowest, in ms, sorted.
    std::vector<double> delaysMs() {
        std::lock_guard lock(_mutex);
        uint32_t media = 0;
        size_t most = 0;
        for (const auto& [ssrc, count] : _counts)
            if (count > most) most = count, media = ssrc;
        std::vector<double> delays;
        for (const auto& [key, lastUs] : _pictures) {
            if (key.first != media) continue;
            delays.push_back(lastUs / 1000.0 - double(key.second) / 90.0);
        }
        if (delays.empty()) return delays;
        const double least = *std::min_element(delays.begin(), delays.end());
        for (double& d : delays) d -= least;
        std::sort(delays.begin(), delays.end());
        return delays;
    }

private:
    void read() {
        unsigned char packet[2048];
        uint32_t firstTs = 0;
        bool haveFirst = false;
        while (!_stop) {
            pollfd fd{_socket, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(_socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 20 || from.sll_protocol != htons(ETH_P_IP)) continue;
            if (from.sll_pkttype == PACKET_OUTGOING) {  // the receiver's feedback, reports, checks
                _outgoingBytes += uint64_t(n);
                continue;
            }
            const auto* ip = reinterpret_cast<const iphdr*>(packet);
            const size_t ipLength = size_t(ip->ihl) * 4;
            if (ip->protocol != IPPROTO_UDP || size_t(n) < ipLength + 8 + 12) continue;
            const unsigned char* rtp = packet + ipLength + 8;
            // RTP version 2, not RTCP (payload types 64-95 with the marker bit), no padding (a
            // sender's probes are padding-only packets).
            if ((rtp[0] & 0xC0) != 0x80 || (rtp[0] & 0x20)) continue;
            const int type = rtp[1] & 0x7F;
            if (type >= 64 && type <= 95) continue;
            uint32_t ts, ssrc;
            std::memcpy(&ts, rtp + 4, 4);
            std::memcpy(&ssrc, rtp + 8, 4);
            ts = ntohl(ts);
            ssrc = ntohl(ssrc);
            if (!haveFirst) firstTs = ts, haveFirst = true;
            // Unwrapped against the first timestamp seen (sessions last far less than 13 hours).
            const int64_t unwrapped = int64_t(int32_t(ts - firstTs));
            std::lock_guard lock(_mutex);
            ++_counts[ssrc];
            auto& last = _pictures[{ssrc, unwrapped}];
            last = nowUs();
            if (_pictures.size() > 20000) _pictures.erase(_pictures.begin());
        }
    }

    int _socket = -1;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _outgoingBytes{0};
    std::thread _thread;
    std::mutex _mutex;
    std::map<std::pair<uint32_t, int64_t>, int64_t> _pictures;
    std::unordered_map<uint32_t, size_t> _counts;
};

// One receiver's figures, from statistics taken once a second over the window.
struct Run {
    std::vector<Json> samples;         // the receiver's inbound video, with "t" in seconds
    std::vector<double> targetMbps;    // the sender's encoder target, once a second
    double senderRequests = 0;         // PLI + FIR the sender received over the window
    double senderNacks = 0;            // NACK packets the sender received over the window
    double senderResent = 0;           // packets it retransmitted
    std::vector<double> delaysMs;      // capture -> arrival per picture, above the lowest
    double upstreamKbps = 0;           // what the receiver sent back (RTCP, checks), IP bytes
    std::string error;
};

struct Options {
    QString kase;
    int runs = 3, seconds = 20, settle = 5;
    QStringList receivers{QStringLiteral("ours"), QStringLiteral("chromium")};
    QString server, code, password, interface, sourceDir;
};

Json agentState(const Options& o) {
    try {
        const HttpAnswer answer = awaitTask(HttpExchange::send("GET", QUrl(o.server + QStringLiteral("/test/state")), {},
                                                               {}, std::chrono::milliseconds(3000)));
        const auto state = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
        if (state.is_object() && state.contains("agent") && state["agent"].is_object()) return state["agent"];
    } catch (const std::exception&) {
    }
    return Json::object();
}

// The link's rate (link.sh --shape), for the drop case.
void shape(const Options& o, const char* rate) {
    QProcess::execute(QStringLiteral("bash"), {o.sourceDir + QStringLiteral("/bench/link.sh"), QStringLiteral("--shape"),
                                               QString::fromLatin1(rate)});
}

bool isDrop(const Options& o) { return o.kase == QLatin1String("drop"); }

// The window's clock: once a second, the sender's target and a statistics sample; the drop's
// rate changes at a third and two thirds.
template <typename Sample>
void measureWindow(const Options& o, Run& run, Sample sample, ArrivalWatch& arrivals) {
    const Json before = agentState(o);
    GST_INFO_OBJECT(nullptr, "window starts");
    arrivals.start();
    QElapsedTimer clock;
    clock.start();
    if (auto s = sample()) run.samples.push_back(*s);
    for (int i = 1; i <= o.seconds; ++i) {
        spinUntil([&] { return clock.elapsed() >= i * 1000; }, 2000);
        if (isDrop(o) && i == o.seconds / 3) shape(o, "2mbit");
        if (isDrop(o) && i == 2 * o.seconds / 3) shape(o, "8mbit");
        const Json state = agentState(o);
        run.targetMbps.push_back(number(state, "target_bitrate") / 1e6);
        if (auto s = sample()) {
            (*s)["t"] = clock.elapsed() / 1000.0;
            // Where a freeze ended, for a debug log of the same run (GST_DEBUG=link_bench:4,...).
            if (!run.samples.empty() && number(*s, "freezeCount") > number(run.samples.back(), "freezeCount"))
                GST_INFO_OBJECT(nullptr, "a freeze ended in second %d of the window (%.2f s frozen in all)", i,
                                number(*s, "totalFreezesDuration"));
            run.samples.push_back(*s);
        }
    }
    run.delaysMs = arrivals.delaysMs();
    run.upstreamKbps = double(arrivals.outgoingBytes()) * 8 / 1000 / std::max(1.0, clock.elapsed() / 1000.0);
    const Json after = agentState(o);
    run.senderRequests = number(after, "pli_count") + number(after, "fir_count") - number(before, "pli_count") -
                         number(before, "fir_count");
    run.senderNacks = number(after, "nack_count") - number(before, "nack_count");
    run.senderResent = number(after, "retransmitted_packets_sent") - number(before, "retransmitted_packets_sent");
    if (isDrop(o)) shape(o, "8mbit");
}

Run runOurs(const Options& o, ArrivalWatch& arrivals) {
    Run run;
    std::unique_ptr<SessionScreenState> state;
    std::unique_ptr<QQuickView> view;
    try {
        state = startSession(o.server, o.code, o.password, QSizeF(1280, 720));
        // The application's video view in a window of its own, as the session screen shows it.
        view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl(QStringLiteral("qrc:/Korvalen/screens/RTCVideoView.qml")));
        if (!view->rootObject()) throw std::runtime_error("RTCVideoView.qml did not load");
        view->rootObject()->setProperty("renderer", QVariant::fromValue<QObject*>(state->renderer()));
        view->resize(1280, 720);
        view->show();
        if (!spinUntil([&] { return state->renderer()->videoWidth() > 0; }, 30000)) throw std::runtime_error("no picture in 30 s");
        spinUntil([] { return false; }, o.settle * 1000);
        auto sample = [&]() -> std::optional<Json> {
            try {
                Json s = inboundVideo(awaitTask(state->peerConnection()->getStats()));
                s["t"] = 0.0;
                return s;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        measureWindow(o, run, sample, arrivals);
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    if (state) {
        state->disconnectSession();
        view.reset();
        state.reset();
    }
    spinUntil([] { return false; }, 1500);
    return run;
}

Run runChromium(const Options& o, ArrivalWatch& arrivals) {
    Run run;
    QProcess node;
    try {
        const SessionInfo session = awaitTask(ApiClient::createSession(o.server, o.code, o.password));
        node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        node.start(QStringLiteral("node"), {o.sourceDir + QStringLiteral("/bench/chromium_window_receiver.mjs"),
                                            ApiClient::websocketUrl(session), QStringLiteral("--settle"),
                                            QString::number(o.settle), QStringLiteral("--seconds"), QString::number(o.seconds)});
        auto line = [&](qint64 ms) {
            spinUntil([&] { return node.canReadLine() || node.state() == QProcess::NotRunning; }, ms);
            return node.canReadLine() ? node.readLine().trimmed() : QByteArray();
        };
        if (line(60000) != "window") throw std::runtime_error("the Chromium receiver did not start its window");
        // The page takes its own samples on the same one-second clock; here, the sender's side.
        measureWindow(o, run, [] { return std::optional<Json>(); }, arrivals);
        const QByteArray result = line(30000);
        const Json r = Json::parse(result.begin(), result.end(), nullptr, false);
        if (!r.is_object() || r.contains("fatal") || !r.contains("samples"))
            throw std::runtime_error("Chromium receiver: " + result.left(300).toStdString());
        for (const Json& s : r["samples"]) run.samples.push_back(s);
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    node.waitForFinished(10000);
    if (node.state() != QProcess::NotRunning) node.kill();
    spinUntil([] { return false; }, 1500);
    return run;
}

// A receiver's figure between two sample times (seconds into the window).
double delta(const Run& r, const char* key, double from, double to) {
    const Json* a = nullptr;
    const Json* b = nullptr;
    for (const Json& s : r.samples) {
        const double t = number(s, "t");
        if (!a && t >= from - 0.5) a = &s;
        if (t <= to + 0.5) b = &s;
    }
    return a && b ? number(*b, key) - number(*a, key) : 0;
}
double span(const Run& r, double from, double to) {
    double a = -1, b = 0;
    for (const Json& s : r.samples) {
        const double t = number(s, "t");
        if (a < 0 && t >= from - 0.5) a = t;
        if (t <= to + 0.5) b = t;
    }
    return a >= 0 && b > a ? b - a : 0;
}
double mean(const std::vector<double>& v, size_t from = 0, size_t to = SIZE_MAX) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < std::min(to, v.size()); ++i) sum += v[i], ++n;
    return n ? sum / double(n) : 0;
}
double least(const std::vector<double>& v, size_t from = 0, size_t to = SIZE_MAX) {
    double m = 0;
    bool any = false;
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        if (!any || v[i] < m) m = v[i], any = true;
    return m;
}
double percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

void printCase(const Options& o, const std::vector<std::pair<std::string, Run>>& runs) {
    std::printf("\ncase %s, %d s window\n%-36s", qPrintable(o.kase), o.seconds, "");
    for (const auto& [name, r] : runs) std::printf("%11s", name.c_str());
    std::printf("\n");
    for (const auto& [name, r] : runs)
        if (!r.error.empty()) std::printf("  %s: %s\n", name.c_str(), r.error.c_str());
    auto row = [&](const char* label, auto value, const char* format = "%11.2f") {
        std::printf("%-36s", label);
        for (const auto& [name, r] : runs) std::printf(format, double(value(r)));
        std::printf("\n");
    };
    const double end = o.seconds;
    row("decoded fps", [&](const Run& r) { const double s = span(r, 0, end); return s > 0 ? delta(r, "framesDecoded", 0, end) / s : 0; }, "%11.1f");
    row("freezes", [&](const Run& r) { return delta(r, "freezeCount", 0, end); }, "%11.0f");
    row("frozen s", [&](const Run& r) { return delta(r, "totalFreezesDuration", 0, end); });
    row("sender target Mbit/s, mean", [](const Run& r) { return mean(r.targetMbps); });
    row("sender target Mbit/s, lowest", [](const Run& r) { return least(r.targetMbps); });
    if (isDrop(o)) {
        const double a = o.seconds / 3, b = 2 * o.seconds / 3;
        row("narrow third: decoded fps", [&](const Run& r) { const double s = span(r, a, b); return s > 0 ? delta(r, "framesDecoded", a, b) / s : 0; }, "%11.1f");
        row("narrow third: freezes ended", [&](const Run& r) { return delta(r, "freezeCount", a, b); }, "%11.0f");
        row("narrow third: frozen s", [&](const Run& r) { return delta(r, "totalFreezesDuration", a, b); });
        row("narrow third: target mean", [&](const Run& r) { return mean(r.targetMbps, size_t(a), size_t(b)); });
        row("narrow third: target lowest", [&](const Run& r) { return least(r.targetMbps, size_t(a), size_t(b)); });
        row("last third: target mean", [&](const Run& r) { return mean(r.targetMbps, size_t(b)); });
    }
    row("capture -> arrival ms, median", [](const Run& r) { return percentile(r.delaysMs, 0.5); }, "%11.0f");
    row("capture -> arrival ms, p95", [](const Run& r) { return percentile(r.delaysMs, 0.95); }, "%11.0f");
    row("capture -> arrival ms, most", [](const Run& r) { return r.delaysMs.empty() ? 0 : r.delaysMs.back(); }, "%11.0f");
    row("jitter buffer ms per picture", [&](const Run& r) {
        const double n = delta(r, "jitterBufferEmittedCount", 0, end);
        return n > 0 ? 1000 * delta(r, "jitterBufferDelay", 0, end) / n : 0; }, "%11.1f");
    // Ours: the wait for a missing packet; Chromium's: the delay it holds pictures to.
    row("jitter buffer target ms per picture", [&](const Run& r) {
        const double n = delta(r, "jitterBufferEmittedCount", 0, end);
        return n > 0 ? 1000 * delta(r, "jitterBufferTargetDelay", 0, end) / n : 0; }, "%11.0f");
    row("PLI sent (receiver's count)", [&](const Run& r) { return delta(r, "pliCount", 0, end); }, "%11.0f");
    row("FIR sent (receiver's count)", [&](const Run& r) { return delta(r, "firCount", 0, end); }, "%11.0f");
    row("PLI + FIR the sender got", [](const Run& r) { return r.senderRequests; }, "%11.0f");
    // Each receiver counts its requests its own way; the sender's counts compare the two.
    row("NACKs sent (receiver's count)", [&](const Run& r) { return delta(r, "nackCount", 0, end); }, "%11.0f");
    row("NACK packets the sender got", [](const Run& r) { return r.senderNacks; }, "%11.0f");
    row("packets the sender retransmitted", [](const Run& r) { return r.senderResent; }, "%11.0f");
    row("receiver -> sender kbit/s", [](const Run& r) { return r.upstreamKbps; }, "%11.1f");
    std::fflush(stdout);
}

QString option(const QStringList& args, const char* name, const QString& fallback) {
    const int at = args.indexOf(QString::fromLatin1(name));
    return at > 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    platform::Presentation::prepare();  // as the application's window
    BenchApplication app(argc, argv);
    platform::Presentation::chooseSceneGraph();
    if (!ownLinkOnly()) return 2;
    webrtc::WebRtcPlugin::ensureInitialized();
    GST_DEBUG_CATEGORY_INIT(linkBenchDebug, "link_bench", 0, "link benchmark");
    const QStringList args = app.arguments();
    Options o;
    o.kase = option(args, "--case", QStringLiteral("4"));
    o.runs = std::max(1, option(args, "--runs", QStringLiteral("3")).toInt());
    o.seconds = std::max(6, option(args, "--seconds", QString::number(isDrop(o) ? 30 : 20)).toInt());
    o.settle = std::max(0, option(args, "--settle", QStringLiteral("10")).toInt());
    o.receivers = option(args, "--receivers", QStringLiteral("ours,chromium")).split(QLatin1Char(','));
    o.interface = qEnvironmentVariable("KORVALEN_LINK_IF");
    o.sourceDir = qEnvironmentVariable("KORVALEN_SOURCE_DIR", QDir::currentPath());
    {
        QFile ready(qEnvironmentVariable("KORVALEN_LINK_READY"));
        if (!ready.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "link_bench: no testbed ready file (run bench/link.sh)\n");
            return 2;
        }
        const QByteArray text = ready.readAll();
        const Json info = Json::parse(text.begin(), text.end(), nullptr, false);
        if (!info.is_object()) return 2;
        o.server = QString::fromStdString(info.value("server", ""));
        o.code = QString::fromStdString(info.value("code", ""));
        o.password = QString::fromStdString(info.value("password", ""));
    }
    ArrivalWatch arrivals(o.interface);
    if (!arrivals.ok()) std::fprintf(stderr, "link_bench: cannot watch %s; no capture -> arrival figures\n", qPrintable(o.interface));

    std::vector<std::pair<std::string, Run>> all;
    for (int run = 1; run <= o.runs; ++run) {
        std::vector<std::pair<std::string, Run>> runs;
        for (const QString& receiver : o.receivers) {
            const std::string name = receiver.toStdString() + " " + std::to_string(run);
            if (receiver == QLatin1String("ours")) runs.emplace_back(name, runOurs(o, arrivals));
            else if (receiver == QLatin1String("chromium")) runs.emplace_back(name, runChromium(o, arrivals));
        }
        std::fprintf(stderr, "link_bench: case %s run %d done\n", qPrintable(o.kase), run);
        all.insert(all.end(), runs.begin(), runs.end());
    }
    printCase(o, all);
    return 0;
}
