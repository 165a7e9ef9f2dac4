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

// What the run's callbacks share with it.
struct RunState {
    bool connected = false;
    QString pcState;
    QString iceState;
    long long localCandidates = 0;
    std::vector<std::string> candidateSample;
    Json signalCounts = Json::object();
    bool controlOpen = false;
    bool videoTrack = false;
};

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

bool SelfTest::enabled() {
    return qEnvironmentVariableIsSet("KORVALEN_SELFTEST") && qgetenv("KORVALEN_SELFTEST") == "1";
}

QCoro::Task<Json> SelfTest::_captureStats(RTCPeerConnection* peerConnection) {
    if (!peerConnection) throw std::logic_error("no peer connection");
    const RTCStatsReport report = co_await peerConnection->getStats();
    co_return capture::ofReport(report);
}

bool SelfTest::_writeResult(const QString& path, const Json& result) {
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

QCoro::Task<void> SelfTest::run() {
    const QString server = environment("KORVALEN_TEST_SERVER", QLatin1String(ApiClient::defaultServerUrl));
    const QString code = environment("KORVALEN_TEST_CODE", QLatin1String(defaultTestDeviceCode));
    const QString password = environment("KORVALEN_TEST_PASSWORD", QString());
    const QString resultPath = QDir::tempPath() + QLatin1Char('/') + QLatin1String(resultFileName);
    Json result = Json::object();
    result["code"] = code.toStdString();
    result["server"] = server.toStdString();
    QElapsedTimer sinceStart;
    sinceStart.start();

    auto state = std::make_shared<RunState>();
    QPointer<SessionLink> link;

    try {
        const SessionInfo session = co_await ApiClient::createSession(server, code, password);
        result["session_id"] = session.sessionId.toStdString();

        // Never shown: it only reports the size of the received picture.
        QPointer<RTCVideoRenderer> renderer = new RTCVideoRenderer;
        renderer->initialize();

        const QString audioMode = environment("KORVALEN_TEST_AUDIO", QStringLiteral("inactive"));
        link = new SessionLink(SessionLinkOptions::selfTest(audioMode));
        QObject::connect(link, &SessionLink::connectionStateChanged, link, [state](RTCPeerConnectionState s) {
            state->pcState = QStringLiteral("RTCPeerConnectionState.") + QLatin1String(nativeName(s));
            if (s == RTCPeerConnectionState::Connected) state->connected = true;
        });
        QObject::connect(link, &SessionLink::iceConnectionStateChanged, link, [state](RTCIceConnectionState s) {
            state->iceState = QStringLiteral("RTCIceConnectionState.") + QLatin1String(nativeName(s));
        });
        QObject::connect(link, &SessionLink::localCandidate, link, [state](const RTCIceCandidate& candidate) {
            ++state->localCandidates;
            if (candidate.candidate && state->candidateSample.size() < candidateSampleSize)
                state->candidateSample.push_back(candidate.candidate->toStdString());
        });
        QObject::connect(link, &SessionLink::controlStateChanged, link, [state, link](RTCDataChannelState s) {
            if (s != RTCDataChannelState::Open) return;
            state->controlOpen = true;
            if (link) link->sendControl(ControlMessages::videoConfig(measuringPreset()));  // a failure is ignored
        });
        QObject::connect(link, &SessionLink::videoTrack, link, [state, renderer](MediaStream* stream) {
            state->videoTrack = true;
            if (renderer && stream) renderer->setSrcObject(stream);  // no picture otherwise; the wait tells
        });
        QObject::connect(link, &SessionLink::signalReceived, link,
                         [state](const Json& message) { count(state->signalCounts, message); });

        link->open(session);
        result["audio_transceiver"] = audioMode != QLatin1String("0");
        result["audio_mode"] = audioMode.toStdString();

        // The whole run keeps within the readiness limit: a handshake that never completes (or
        // trickles a byte a second) ends the run there too.
        const QDeadlineTimer deadline(readinessLimit);
        const RTCSessionDescription offer = co_await link->negotiate(deadline);
        result["offer_has_video"] = offer.sdp.contains(QLatin1String("m=video"));
        result["offer_has_audio"] = offer.sdp.contains(QLatin1String("m=audio"));

        auto videoWidth = [renderer] { return renderer ? renderer->videoWidth() : 0; };
        auto isReady = [&] { return state->connected && state->controlOpen && videoWidth() > 0; };
        bool ready = false;
        while (!deadline.hasExpired()) {
            co_await pause(250ms);
            if (isReady()) {
                ready = true;
                break;
            }
        }

        result["ready_ms"] = static_cast<long long>(sinceStart.elapsed());
        result["pc_state"] = state->pcState.toStdString();
        result["connected"] = state->connected;
        result["ice_state"] = state->iceState.toStdString();
        result["local_candidates"] = state->localCandidates;
        result["candidate_sample"] = state->candidateSample;
        result["signal_counts"] = state->signalCounts;
        result["ontrack"] = state->videoTrack;
        result["control_open"] = state->controlOpen;
        result["video_width"] = videoWidth();
        result["video_height"] = renderer ? renderer->videoHeight() : 0;
        result["ok"] = ready && isReady();

        if (ready) {
            try {
                co_await pause(6s);
                const Json first = co_await _captureStats(link ? link->peerConnection() : nullptr);
                QElapsedTimer window;
                window.start();
                co_await pause(3s);
                const Json second = co_await _captureStats(link ? link->peerConnection() : nullptr);
                const double windowSeconds = static_cast<double>(window.nsecsElapsed() / 1000) / 1000000;
                result["stats"] = second;
                result["stats_delta"] = capture::delta(first, second, windowSeconds);
                result["session_elapsed_ms"] = static_cast<long long>(sinceStart.elapsed());
            } catch (...) {
                result["stats_error"] = scrubbed(errorText(std::current_exception()), password);
            }
        }

        if (state->controlOpen) {
            result["sent_mouse_move"] = link && link->sendControl(ControlMessages::move(0.5, 0.5));
        }
    } catch (...) {
        result["error"] = scrubbed(errorText(std::current_exception()), password);
        result["ok"] = false;
    }

    _writeResult(resultPath, result);  // a failure to write leaves the console line as the result
    const std::string line = "SELFTEST " + JsonText::write(result) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);

    if (link) link->close();  // not awaited
    webrtc::WebRtcPlugin::finishCloses(closeLimit);
    const Json ok = JsonMembers::member(result, "ok");
    endProcess(ok.is_boolean() && ok.get<bool>() ? 0 : 1);
}

}  // namespace korvalen
