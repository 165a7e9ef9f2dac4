#include "services/selftest.h"

#include "models/json_members.h"
#include "models/json_text.h"
#include "models/quality_preset.h"
#include "models/secret_mask.h"
#include "models/session.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "services/session_link.h"
#include "services/signal_messages.h"
#include "services/stats_capture.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"
#include "webrtc/webrtc_plugin.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen {

using namespace std::chrono_literals;
using namespace webrtc;

namespace {

constexpr std::size_t candidateSampleSize = 20;
// From the offer's start: the signalling connect, the offer and the wait for the picture.
constexpr std::chrono::seconds readinessLimit{45};
// The closed connection delivers the probe move before it stops; the process ends only then.
constexpr std::chrono::milliseconds closeLimit{1000};

// The self-test's own numbers, not the "balanced" preset of the menu (whose bitrates are higher).
const QualityPreset& measuringPreset() {
    static const QualityPreset preset{QStringLiteral("balanced"), QString(), 2560, 1440, 60, 4000000, 1500000, 6000000};
    return preset;
}

// Counted under the text form of "type", "null" when it is missing.
void count(Json& signalCounts, const Json& message) {
    Json& count = signalCounts[SignalMessages::type(message).value_or(QStringLiteral("null")).toStdString()];
    count = count.is_null() ? 1 : count.get<long long>() + 1;
}

QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The password never reaches the result, even when a server echoes it in an error.
std::string scrubbed(const QString& text, const QString& password) { return text::maskSecret(text, password).toStdString(); }

QString environment(const char* name, const QString& fallback) {
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}

// A pause that never ends early: a coarse timer may fire up to 5 % ahead, which would cut the
// measuring window short.
QCoro::Task<void> pause(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

[[noreturn]] void endProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Immediately: the engine's streaming threads must not hold up or crash a normal shutdown.
    std::_Exit(code);
}

}  // namespace

// One run: what the callbacks change (the run state) and the result, each stage a function. It
// lives in run()'s frame, which only the end of the process finishes.
class SelfTest::Run {
public:
    Run();
    QCoro::Task<void> perform();

private:
    QCoro::Task<SessionInfo> createSession();       // "session_id"
    void openLink(const SessionInfo& session);     // the link and its callbacks; "audio_*"
    QCoro::Task<void> offer(const QDeadlineTimer& deadline);  // "offer_has_*"
    QCoro::Task<bool> waitUntilReady(const QDeadlineTimer& deadline);
    void addReadiness(bool ready);                 // "ready_ms" ... "ok"
    QCoro::Task<void> measure();                   // "stats", "stats_delta", "session_elapsed_ms"
    void sendProbeMove();                          // "sent_mouse_move"
    [[noreturn]] void finish();

    void onConnectionState(RTCPeerConnectionState state);
    void onLocalCandidate(const RTCIceCandidate& candidate);
    void onControlState(RTCDataChannelState state);
    void onVideoTrack(MediaStream* stream);
    bool isReady() const { return _connected && _controlOpen && videoWidth() > 0; }
    int videoWidth() const { return _renderer ? _renderer->videoWidth() : 0; }

    const QString _server = environment("KORVALEN_TEST_SERVER", QLatin1String(ApiClient::defaultServerUrl));
    const QString _code = environment("KORVALEN_TEST_CODE", QLatin1String(defaultTestDeviceCode));
    const QString _password = environment("KORVALEN_TEST_PASSWORD", QString());
    const QString _resultPath = QDir::tempPath() + QLatin1Char('/') + QLatin1String(resultFileName);
    Json _result = Json::object();
    QElapsedTimer _sinceStart;
    QPointer<SessionLink> _link;
    QPointer<RTCVideoRenderer> _renderer;

    bool _connected = false;
    QString _pcState;
    QString _iceState;
    long long _localCandidates = 0;
    std::vector<std::string> _candidateSample;
    Json _signalCounts = Json::object();
    bool _controlOpen = false;
    bool _videoTrack = false;
};

SelfTest::Run::Run() {
    _result["code"] = _code.toStdString();
    _result["server"] = _server.toStdString();
    _sinceStart.start();
}

QCoro::Task<void> SelfTest::Run::perform() {
    try {
        const SessionInfo session = co_await createSession();
        openLink(session);
        // The whole run keeps within the readiness limit: a handshake that never completes (or
        // trickles a byte a second) ends the run there too.
        const QDeadlineTimer deadline(readinessLimit);
        co_await offer(deadline);
        const bool ready = co_await waitUntilReady(deadline);
        addReadiness(ready);
        if (ready) co_await measure();
        if (_controlOpen) sendProbeMove();
    } catch (...) {
        _result["error"] = scrubbed(errorText(std::current_exception()), _password);
        _result["ok"] = false;
    }
    finish();
}

QCoro::Task<SessionInfo> SelfTest::Run::createSession() {
    SessionInfo session = co_await ApiClient::createSession(_server, _code, _password);
    _result["session_id"] = session.sessionId.toStdString();
    co_return session;
}

void SelfTest::Run::openLink(const SessionInfo& session) {
    // Never shown: it only reports the size of the received picture.
    _renderer = new RTCVideoRenderer;
    _renderer->initialize();

    const QString audioMode = environment("KORVALEN_TEST_AUDIO", QStringLiteral("inactive"));
    _link = new SessionLink(SessionLinkOptions::selfTest(audioMode));
    QObject::connect(_link, &SessionLink::connectionStateChanged, _link,
                     [this](RTCPeerConnectionState s) { onConnectionState(s); });
    QObject::connect(_link, &SessionLink::iceConnectionStateChanged, _link, [this](RTCIceConnectionState s) {
        _iceState = QStringLiteral("RTCIceConnectionState.") + QLatin1String(nativeName(s));
    });
    QObject::connect(_link, &SessionLink::localCandidate, _link,
                     [this](const RTCIceCandidate& candidate) { onLocalCandidate(candidate); });
    QObject::connect(_link, &SessionLink::controlStateChanged, _link, [this](RTCDataChannelState s) { onControlState(s); });
    QObject::connect(_link, &SessionLink::videoTrack, _link, [this](MediaStream* stream) { onVideoTrack(stream); });
    QObject::connect(_link, &SessionLink::signalReceived, _link, [this](const Json& message) { count(_signalCounts, message); });

    _link->open(session);
    _result["audio_transceiver"] = audioMode != QLatin1String("0");
    _result["audio_mode"] = audioMode.toStdString();
}

QCoro::Task<void> SelfTest::Run::offer(const QDeadlineTimer& deadline) {
    const RTCSessionDescription offer = co_await _link->negotiate(deadline);
    _result["offer_has_video"] = offer.sdp.contains(QLatin1String("m=video"));
    _result["offer_has_audio"] = offer.sdp.contains(QLatin1String("m=audio"));
}

QCoro::Task<bool> SelfTest::Run::waitUntilReady(const QDeadlineTimer& deadline) {
    while (!deadline.hasExpired()) {
        co_await pause(250ms);
        if (isReady()) co_return true;
    }
    co_return false;
}

void SelfTest::Run::addReadiness(bool ready) {
    _result["ready_ms"] = static_cast<long long>(_sinceStart.elapsed());
    _result["pc_state"] = _pcState.toStdString();
    _result["connected"] = _connected;
    _result["ice_state"] = _iceState.toStdString();
    _result["local_candidates"] = _localCandidates;
    _result["candidate_sample"] = _candidateSample;
    _result["signal_counts"] = _signalCounts;
    _result["ontrack"] = _videoTrack;
    _result["control_open"] = _controlOpen;
    _result["video_width"] = videoWidth();
    _result["video_height"] = _renderer ? _renderer->videoHeight() : 0;
    _result["ok"] = ready && isReady();
}

QCoro::Task<void> SelfTest::Run::measure() {
    try {
        co_await pause(6s);
        const Json first = co_await _captureStats(_link ? _link->peerConnection() : nullptr);
        QElapsedTimer window;
        window.start();
        co_await pause(3s);
        const Json second = co_await _captureStats(_link ? _link->peerConnection() : nullptr);
        const double windowSeconds = static_cast<double>(window.nsecsElapsed() / 1000) / 1000000;
        _result["stats"] = second;
        _result["stats_delta"] = capture::delta(first, second, windowSeconds);
        _result["session_elapsed_ms"] = static_cast<long long>(_sinceStart.elapsed());
    } catch (...) {
        _result["stats_error"] = scrubbed(errorText(std::current_exception()), _password);
    }
}

void SelfTest::Run::sendProbeMove() {
    _result["sent_mouse_move"] = _link && _link->sendControl(ControlMessages::move(0.5, 0.5));
}

void SelfTest::Run::finish() {
    writeResult(_resultPath, _result);  // a failure to write leaves the console line as the result
    const std::string line = "SELFTEST " + JsonText::write(_result) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);

    if (_link) _link->close();  // not awaited
    webrtc::WebRtcPlugin::finishCloses(closeLimit);
    const Json ok = JsonMembers::member(_result, "ok");
    endProcess(ok.is_boolean() && ok.get<bool>() ? 0 : 1);
}

void SelfTest::Run::onConnectionState(RTCPeerConnectionState state) {
    _pcState = QStringLiteral("RTCPeerConnectionState.") + QLatin1String(nativeName(state));
    if (state == RTCPeerConnectionState::Connected) _connected = true;
}

void SelfTest::Run::onLocalCandidate(const RTCIceCandidate& candidate) {
    ++_localCandidates;
    if (candidate.candidate && _candidateSample.size() < candidateSampleSize)
        _candidateSample.push_back(candidate.candidate->toStdString());
}

void SelfTest::Run::onControlState(RTCDataChannelState state) {
    if (state != RTCDataChannelState::Open) return;
    _controlOpen = true;
    if (_link) _link->sendControl(ControlMessages::videoConfig(measuringPreset()));  // a failure is ignored
}

void SelfTest::Run::onVideoTrack(MediaStream* stream) {
    _videoTrack = true;
    if (_renderer && stream) _renderer->setSrcObject(stream);  // no picture otherwise; the wait tells
}

bool SelfTest::enabled() {
    return qEnvironmentVariableIsSet("KORVALEN_SELFTEST") && qgetenv("KORVALEN_SELFTEST") == "1";
}

QCoro::Task<void> SelfTest::run() {
    Run run;
    co_await run.perform();
}

QCoro::Task<Json> SelfTest::_captureStats(RTCPeerConnection* peerConnection) {
    if (!peerConnection) throw std::logic_error("no peer connection");
    const RTCStatsReport report = co_await peerConnection->getStats();
    co_return capture::ofReport(report);
}

bool SelfTest::writeResult(const QString& path, const Json& result) {
    const QByteArray content = QByteArray::fromStdString(JsonText::write(result, 2));
    QTemporaryFile fresh(QFileInfo(path).absolutePath() + QStringLiteral("/.korvalen-selftest-XXXXXX"));
    if (!fresh.open()) return false;
    fresh.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                         QFileDevice::ReadOther);
    if (fresh.write(content) != content.size() || !fresh.flush()) return false;
    // rename() replaces the name itself: a link standing there is not followed.
    if (std::rename(QFile::encodeName(fresh.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    fresh.setAutoRemove(false);
    return true;
}

}  // namespace korvalen
