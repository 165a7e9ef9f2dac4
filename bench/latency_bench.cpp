// Our receiver in the latency benchmark: negotiates with bench/sender.py the way a session does,
// gives the renderer a video sink of its own and measures each frame from the send time painted
// into it to the moment the sink gets it. Prints one JSON line; asserts nothing.
//
//   latency_bench ws://127.0.0.1:PORT/ [--timeout SECONDS] [--cold] [--sessions N] [--window]
//
// --window draws the stream the way the application does, in a real window (the view component
// RTCVideoView.qml in a QQuickView; run it on an X server with the GL scene graph), and records
// for each picture the first buffer swap of a scene-graph frame that drew it: "presented" below.
// The picture a frame draws is the one the sink held when that frame synchronised (the UI thread
// is blocked then, and the video item takes the sink's pictures on the UI thread).
// A sender started with --replay sends pictures that carry their index in a clip instead of a
// time; its "clock" message turns the index back into the moment the picture was sent.
//
// It starts the engine's warm-up and connects 1.5 s later, as a session follows the application's
// start; --cold connects at once (the first offer then waits for the DTLS certificate).
// --sessions runs N sessions one after another in this process (the sender must serve as many),
// one JSON line each, "session" counting from 0: the first session of a process beside later ones.
// Run it inside a loopback-only network namespace (bench/latency.sh does).
#include "support/figures.h"
#include "support/raw_session.h"

#include "platform/presentation.h"
#include "screens/scene_graph.h"
#include "webrtc/frame_source.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"
#include "webrtc/webrtc_plugin.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickItem>
#include <QQuickView>

#include <atomic>
#include <mutex>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace korvalen::webrtc;
using korvalen::test::cpuSeconds;
using korvalen::test::inboundVideo;
using korvalen::test::number;
using korvalen::test::RawSession;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlock = 16;
constexpr int kCodeBlocks = 70;
constexpr auto kWarmUp = std::chrono::seconds(1);

int64_t realtimeMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Luma of the block centres on row 8, from whatever layout the frame has.
std::optional<int64_t> readCode(const QVideoFrame& source) {
    QVideoFrame frame = source;
    if (frame.width() < kBlock * kCodeBlocks || frame.height() < kBlock) return std::nullopt;
    if (!frame.map(QVideoFrame::ReadOnly)) return std::nullopt;
    const uchar* row = frame.bits(0) + 8 * frame.bytesPerLine(0);
    int step = 1, offset = 0;
    bool rgb = false;
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P: case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_NV12: case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV422P: case QVideoFrameFormat::Format_Y8:
    case QVideoFrameFormat::Format_IMC1: case QVideoFrameFormat::Format_IMC3:
        break;
    case QVideoFrameFormat::Format_UYVY: step = 2; offset = 1; break;
    case QVideoFrameFormat::Format_YUYV: step = 2; break;
    case QVideoFrameFormat::Format_BGRA8888: case QVideoFrameFormat::Format_BGRX8888:
    case QVideoFrameFormat::Format_RGBA8888: case QVideoFrameFormat::Format_RGBX8888:
    case QVideoFrameFormat::Format_ARGB8888: case QVideoFrameFormat::Format_XRGB8888:
    case QVideoFrameFormat::Format_ABGR8888: case QVideoFrameFormat::Format_XBGR8888:
        rgb = true; step = 4; break;
    default:
        frame.unmap();
        return std::nullopt;
    }
    int bits[kCodeBlocks];
    for (int i = 0; i < kCodeBlocks; ++i) {
        const uchar* p = row + (i * kBlock + 8) * step + offset;
        // For 32-bit RGB the three colour bytes are equal on black and white: their mean will do.
        const int luma = rgb ? (p[0] + p[1] + p[2] + p[3] - std::min({p[0], p[1], p[2], p[3]})) / 3 : p[0];
        bits[i] = luma > 128 ? 1 : 0;
    }
    frame.unmap();
    if (bits[0] != 1 || bits[1] != 0 || bits[2] != 1 || bits[3] != 0 || bits[69] != 0) return std::nullopt;
    uint64_t value = 0;
    int ones = 0;
    for (int i = 0; i < 64; ++i) {
        value = (value << 1) | uint64_t(bits[4 + i]);
        ones += bits[4 + i];
    }
    if ((ones & 1) != bits[68]) return std::nullopt;
    return int64_t(value);
}

class Bench : public QObject {
public:
    Bench(QUrl url, bool cold, int session, bool window)
        : _url(std::move(url)), _cold(cold), _session(session), _window(window) {}

    QCoro::Task<Json> run() {
        QPointer<Bench> self(this);
        // The view exists before the session starts, as the application's window does: its
        // making (the QML view, the GL context) is not part of the offer's figures.
        _renderer = new RTCVideoRenderer(this);
        _renderer->initialize();
        if (_window) {
            showWindow();
            _sink = _renderer->videoSink();
            if (!_sink) throw std::runtime_error("the view gave the renderer no sink");
        } else {
            _sink = new QVideoSink(this);
            _renderer->setVideoSink(_sink);
        }
        if (!_cold && _session == 0) {
            // The application warms the engine up when it starts (certificate, decoder) and the
            // first session comes seconds later: give the warm-up that head start.
            QTimer pause;
            pause.setSingleShot(true);
            pause.start(1500);
            co_await qCoro(&pause, &QTimer::timeout);
            if (!self) co_return Json();
        }
        co_await _link.connectTo(_url);
        if (!self) co_return Json();
        connect(&_link, &RawSession::message, this, [this](const Json& msg) { onMessage(msg); });
        connect(&_link, &RawSession::answerApplied, this, [this] { mark("remote-set"); });
        connect(&_link, &RawSession::answerFailed, this, [this](const QString& e) { _errors.push_back("answer: " + e.toStdString()); });
        connect(&_link, &RawSession::candidateFailed, this, [this](const QString& e) { _errors.push_back("candidate: " + e.toStdString()); });
        connect(&_link, &RawSession::peerLeft, this, [this] { end(); });

        const auto offerStarted = Clock::now();
        _offerStarted = offerStarted;
        // As a session negotiates.
        _link.open();
        RTCPeerConnection* pc = _link.pc();
        _pc = pc;
        mark("created");
        connect(pc, &RTCPeerConnection::iceConnectionStateChanged, this, [this](RTCIceConnectionState s) {
            mark(std::string("ice-") + toString(s));
        });
        connect(pc, &RTCPeerConnection::connectionStateChanged, this, [this](RTCPeerConnectionState s) {
            mark(std::string("pc-") + toString(s));
        });

        // Direct: the view's own sink connection is direct too, so this is when the view has it.
        connect(_sink, &QVideoSink::videoFrameChanged, this, [this, offerStarted](const QVideoFrame& frame) {
            const int64_t now = realtimeMicros();
            ++_frames;
            // The first second is start-up (the first key frame, the buffers filling): kept
            // apart so the percentiles describe the steady stream.
            const bool warm = _firstFrameMs && Clock::now() - _firstAt >= kWarmUp;
            if (warm && !_viewWarm && _frameSource) {
                _viewWarm = true;
                _frameSource->takeViewLatencies();  // start-up, as above
            }
            const auto sent = sentAt(readCode(frame), now);
            if (sent) (warm ? _latencies : _warmUpLatencies).push_back(double(now - *sent));
            else ++_unreadable;
            if (_view) {
                std::lock_guard lock(_presentMutex);
                _pictures.push_back({warm && sent ? *sent : 0, 0, 0, now});
                _sinkSeq.store(int(_pictures.size()) - 1, std::memory_order_release);
            }
            if (!_firstFrameMs) {
                _firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - offerStarted).count();
                _firstAt = Clock::now();
                _cpuAtFirst = cpuSeconds();
                _width = frame.width();
                _height = frame.height();
                mark("first-frame");
                snapshotFirstStats();
            }
        }, Qt::DirectConnection);
        connect(pc, &RTCPeerConnection::track, this, [this](const RTCTrackEvent& event) {
            mark("track");
            if (!_frameSource) _frameSource = event.track->frameSource();
            _renderer->setSrcObject(RawSession::streamOf(event, QStringLiteral("remote"), this));
        });

        mark("set-up");
        co_await _link.offer();
        if (!self) co_return Json();
        mark("offer-sent");

        // Until the sender says "bye" (its figures) or "error", or leaves.
        _wake.setSingleShot(true);
        while (!_ended) {
            co_await qCoro(&_wake, &QTimer::timeout);
            if (!self) co_return Json();
        }

        const double cpuAtEnd = cpuSeconds();
        _pssAtEnd = double(korvalen::test::pssKb()) / 1024;
        const auto endAt = Clock::now();
        Json end = Json::object();
        try {
            end = inboundVideo(co_await pc->getStats());
        } catch (const RTCError& e) {
            _errors.push_back(std::string("getStats: ") + e.what());
        }
        if (!self) co_return Json();
        _link.send({{"type", "done"}});
        _link.close();

        Json result = {{"receiver", "korvalen"}, {"cold", _cold}, {"session", _session}};
        result["latency_us"] = _latencies;
        result["warmup_latency_us"] = _warmUpLatencies;
        // The layer's own figure: last packet of a picture into the jitter buffer -> the view's sink has it.
        result["last_packet_to_view_ms"] = _frameSource && _viewWarm ? _frameSource->takeViewLatencies() : std::vector<double>();
        result["unreadable"] = _unreadable;
        result["frames_viewed"] = _frames;
        result["first_frame_ms"] = _firstFrameMs ? Json(*_firstFrameMs) : Json();
        result["width"] = _width;
        result["height"] = _height;
        result["stages_ms"] = _stages;
        result["pli_total"] = number(end, "pliCount");
        result["stats"] = figures(_firstStats, end, endAt);
        result["layer_stats"] = deltas(_firstStats, end);
        result["sender"] = _sender;
        result["errors"] = _errors;
        if (_firstFrameMs) {
            const double minutes = std::chrono::duration<double>(endAt - _firstAt).count() / 60;
            if (minutes > 0) result["cpu_s_per_min"] = (cpuAtEnd - _cpuAtFirst) / minutes;
        }
        if (_view) {
            _view->hide();
            std::lock_guard lock(_presentMutex);
            std::vector<double> presented, toSync, toSwap;
            int shown = 0;
            for (const Picture& p : _pictures) {
                if (p.presentedUs) ++shown;
                if (!p.presentedUs || !p.sentUs) continue;
                presented.push_back(double(p.presentedUs - p.sentUs));
                toSync.push_back(double(p.syncedUs - p.sinkUs));
                toSwap.push_back(double(p.presentedUs - p.syncedUs));
            }
            result["presented_us"] = presented;
            // Where the time after the sink goes: waiting for the scene graph's next sync, then
            // the upload, render and swap of that frame.
            result["sink_to_sync_us"] = toSync;
            result["sync_to_swap_us"] = toSwap;
            result["pictures_to_view"] = int(_pictures.size());
            result["pictures_presented"] = shown;
            result["renderer"] = _rendererName;
            result["swaps"] = _swaps.load();
        }
        result["replay"] = _clockFrames > 0;
        result["peak_rss_mb"] = double(korvalen::test::statusValue("VmHWM:")) / 1024;
        result["pss_mb"] = _pssAtEnd;
        co_return result;
    }

private:
    // Milliseconds since the offer started, the first time each step happens.
    void mark(const std::string& step) {
        if (_stages.contains(step)) return;
        _stages[step] = std::chrono::duration<double, std::milli>(Clock::now() - _offerStarted).count();
    }

    // What the sender says beside the answer and its candidates (which the link applies).
    void onMessage(const Json& msg) {
        const std::string type = msg.value("type", std::string());
        if (type == "answer") {
            mark("answer");
        } else if (type == "clock") {
            _clockStart = msg.value("start_us", int64_t(0));
            _clockInterval = msg.value("interval_us", int64_t(0));
            _clockFrames = msg.value("frames", int64_t(0));
        } else if (type == "bye") {
            _sender = msg.value("sender", Json());
            end();
        } else if (type == "error") {
            _errors.push_back(msg.value("message", std::string()));
            end();
        }
    }

    void end() {
        if (_ended) return;
        _ended = true;
        _wake.start(0);
    }

    // The send time of a picture: the code itself, or for a replayed clip the moment its index
    // was last due on the sender's schedule before now.
    std::optional<int64_t> sentAt(std::optional<int64_t> code, int64_t now) const {
        if (!code || _clockFrames <= 0) return code;
        if (*code < 0 || *code >= _clockFrames || _clockInterval <= 0) return std::nullopt;
        const int64_t first = _clockStart + *code * _clockInterval;
        if (now < first) return std::nullopt;
        const int64_t loop = _clockFrames * _clockInterval;
        return first + (now - first) / loop * loop;
    }

    void showWindow() {
        _view = new QQuickView();
        _view->setTitle(QStringLiteral("latency_bench"));
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        _view->setColor(QColor(0x05, 0x08, 0x0e));
        _view->setSource(QUrl(QStringLiteral("qrc:/Korvalen/screens/RTCVideoView.qml")));
        if (!_view->rootObject()) throw std::runtime_error("RTCVideoView.qml did not load");
        _view->rootObject()->setProperty("renderer", QVariant::fromValue<QObject*>(_renderer));
        // Render thread: the picture the sink holds while the UI thread is blocked for the sync
        // is the one this frame draws; its first swap is when it reached the screen.
        connect(_view, &QQuickWindow::beforeSynchronizing, this, [this] {
            _drawing = _sinkSeq.load(std::memory_order_acquire);
            _syncedAt = realtimeMicros();
        }, Qt::DirectConnection);
        connect(_view, &QQuickWindow::beforeRendering, this, [this] {
            if (!_rendererName.empty()) return;
            if (QOpenGLContext* gl = QOpenGLContext::currentContext()) {
                const auto* name = gl->functions()->glGetString(GL_RENDERER);
                _rendererName = name ? reinterpret_cast<const char*>(name) : "OpenGL";
            } else {
                _rendererName = korvalen::SceneGraph::software()
                                    ? "Qt Quick software (raster)"
                                    : "not OpenGL";
            }
        }, Qt::DirectConnection);
        connect(_view, &QQuickWindow::frameSwapped, this, [this] {
            _swaps.fetch_add(1);
            if (_drawing < 0 || _drawing == _lastPresented) return;
            _lastPresented = _drawing;
            std::lock_guard lock(_presentMutex);
            if (_drawing < int(_pictures.size()) && !_pictures[_drawing].presentedUs) {
                _pictures[_drawing].presentedUs = realtimeMicros();
                _pictures[_drawing].syncedUs = _syncedAt;
            }
        }, Qt::DirectConnection);
        _view->resize(1280, 800);
        _view->show();
    }

    void snapshotFirstStats() {
        QPointer<Bench> self(this);
        [](QPointer<Bench> self) -> QCoro::Task<void> {
            try {
                auto report = co_await self->_pc->getStats();
                if (self) self->_firstStats = inboundVideo(report);
            } catch (const RTCError&) {
            }
        }(self);
    }

    Json figures(const Json& first, const Json& end, Clock::time_point endAt) const {
        auto d = [&](const char* name) { return number(end, name) - number(first, name); };
        const double emitted = d("jitterBufferEmittedCount"), decoded = d("framesDecoded");
        Json f = Json::object();
        f["jitter_buffer_ms_per_frame"] = emitted > 0 ? Json(1000 * d("jitterBufferDelay") / emitted) : Json();
        f["decode_ms_per_frame"] = decoded > 0 ? Json(1000 * d("totalDecodeTime") / decoded) : Json();
        if (end.contains("totalProcessingDelay") && emitted > 0) f["processing_ms_per_frame"] = 1000 * d("totalProcessingDelay") / emitted;
        f["frames_decoded"] = decoded;
        f["frames_dropped"] = d("framesDropped");
        f["frames_received"] = d("framesReceived");
        f["packets_lost"] = d("packetsLost");
        f["nack_count"] = d("nackCount");
        f["pli_count"] = d("pliCount");
        f["freeze_count"] = d("freezeCount");
        f["decoder"] = end.value("decoderImplementation", std::string());
        f["stream_seconds"] = _firstFrameMs ? std::chrono::duration<double>(endAt - _firstAt).count() : 0.0;
        return f;
    }

    // Every numeric member of the layer's video statistics, as a change over the stream (stage
    // times the layer adds show up here without this program knowing their names).
    static Json deltas(const Json& first, const Json& end) {
        Json out = Json::object();
        for (auto it = end.begin(); it != end.end(); ++it) {
            if (!it->is_number()) continue;
            auto before = first.find(it.key());
            out[it.key()] = it->get<double>() - (before != first.end() && before->is_number() ? before->get<double>() : 0.0);
        }
        return out;
    }

    struct Picture {
        int64_t sentUs = 0;       // 0: start-up or unreadable, left out of the figures
        int64_t presentedUs = 0;  // 0: never presented
        int64_t syncedUs = 0;     // the scene graph took it (the sync of the frame that drew it)
        int64_t sinkUs = 0;       // the sink got it
    };

    QUrl _url;
    bool _cold = false;
    int _session = 0;
    bool _window = false;
    int64_t _clockStart = 0, _clockInterval = 0, _clockFrames = 0;
    QQuickView* _view = nullptr;  // deleted with the process: the renderer keeps its sink to the end
    std::mutex _presentMutex;
    std::vector<Picture> _pictures;  // in the order the sink got them
    std::atomic<int> _sinkSeq{-1};
    int _drawing = -1, _lastPresented = -1;  // render thread only
    int64_t _syncedAt = 0;                   // render thread only
    std::atomic<int> _swaps{0};
    std::string _rendererName;  // written once on the render thread before the first swap
    Clock::time_point _offerStarted;
    Json _stages = Json::object();
    RawSession _link;
    QTimer _wake;
    bool _ended = false;
    Json _sender;
    QPointer<RTCPeerConnection> _pc;
    QVideoSink* _sink = nullptr;
    RTCVideoRenderer* _renderer = nullptr;
    std::shared_ptr<FrameSource> _frameSource;
    bool _viewWarm = false;
    std::vector<double> _latencies;
    std::vector<double> _warmUpLatencies;
    int _unreadable = 0;
    int _frames = 0;
    int _width = 0, _height = 0;
    std::optional<double> _firstFrameMs;
    Clock::time_point _firstAt;
    double _cpuAtFirst = 0;
    double _pssAtEnd = 0;
    Json _firstStats = Json::object();
    std::vector<std::string> _errors;
};

}  // namespace

int main(int argc, char** argv) {
    bool window = false;
    for (int i = 1; i < argc; ++i) window = window || std::string(argv[i]) == "--window";
    if (!window && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    korvalen::platform::Presentation::prepare();  // as the application's window
    QGuiApplication app(argc, argv);
    korvalen::platform::Presentation::chooseSceneGraph();
    const QStringList args = app.arguments();
    const QUrl url(args.value(1));
    if (url.scheme() != QLatin1String("ws") || url.host() != QLatin1String("127.0.0.1")) {
        std::fprintf(stderr, "usage: latency_bench ws://127.0.0.1:PORT/ [--timeout SECONDS] [--cold] [--sessions N] [--window]\n");
        return 2;
    }
    const int timeoutAt = args.indexOf(QStringLiteral("--timeout"));
    const int timeoutS = timeoutAt > 0 ? args.value(timeoutAt + 1).toInt() : 90;
    QTimer::singleShot(std::chrono::seconds(timeoutS > 0 ? timeoutS : 90), &app, [] {
        std::fprintf(stderr, "latency_bench: timed out\n");
        QCoreApplication::exit(3);
    });

    // The application starts the warm-up before its application object; here it starts just before
    // the first session may, so that --cold measures a session that starts with it.
    WebRtcPlugin::warmUp();
    const bool cold = args.contains(QStringLiteral("--cold"));
    const int sessionsAt = args.indexOf(QStringLiteral("--sessions"));
    const int sessions = std::max(1, sessionsAt > 0 ? args.value(sessionsAt + 1).toInt() : 1);
    int code = 0;
    [](QUrl url, bool cold, int sessions, bool window, int& code) -> QCoro::Task<void> {
        for (int session = 0; session < sessions && code == 0; ++session) {
            if (session > 0) {
                // The previous connection's close runs on its own thread: let it finish first.
                QTimer pause;
                pause.setSingleShot(true);
                pause.start(500);
                co_await qCoro(&pause, &QTimer::timeout);
            }
            auto bench = std::make_unique<Bench>(url, cold, session, window);
            try {
                const Json result = co_await bench->run();
                std::printf("%s\n", result.dump().c_str());
            } catch (const std::exception& e) {
                Json failure = {{"receiver", "korvalen"}, {"session", session}, {"fatal", e.what()}};
                std::printf("%s\n", failure.dump().c_str());
                code = 1;
            }
            std::fflush(stdout);
        }
        // Give the close a moment to reach the engine before the process goes.
        QTimer::singleShot(200, qApp, [&code] { QCoreApplication::exit(code); });
    }(url, cold, sessions, window, code);
    return app.exec();
}
