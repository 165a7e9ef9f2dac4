#pragma once
// Shared by the session benchmarks: the application they run as, the loopback-only check,
// spinning the event loop, awaiting a task from synchronous code, starting a session, and the
// process's own figures from /proc.

#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "webrtc/webrtc_plugin.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace korvalen::bench {

// Benchmarks open peer connections only where every interface is the loopback one; outside such a
// namespace this says so and returns false.
inline bool loopbackOnly() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack)) {
            std::fprintf(stderr, "run me in a loopback-only network namespace (see the top of the file)\n");
            return false;
        }
    }
    return true;
}

namespace detail {
// Set before the application exists: the offscreen platform unless one is named, and HOME in a
// folder of the run's own, so that the sessions' latency logs stay out of the user's.
struct BenchEnvironment {
    BenchEnvironment() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("XDG_DATA_HOME");
    }
    QTemporaryDir home;
};
}  // namespace detail

// The application a session benchmark runs as; made first thing in main.
class BenchApplication : private detail::BenchEnvironment, public QGuiApplication {
public:
    BenchApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}
    // False, having said so, outside a loopback-only namespace; otherwise the WebRTC plugins are
    // loaded and the benchmark may go on.
    bool ready() {
        if (!loopbackOnly()) return false;
        webrtc::WebRtcPlugin::ensureInitialized();
        return true;
    }
};

inline bool spinUntil(const std::function<bool()>& done, qint64 ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The outcome lives on the heap: a task that outlasts the wait (30 s, on a loaded machine) may
// still finish later, and must not write into this call's returned frame.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
    struct Outcome {
        std::optional<T> result;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            out->result = co_await std::move(inner);
        } catch (...) {
            out->error = std::current_exception();
        }
    };
    auto running = runner(std::move(task), outcome);
    spinUntil([&] { return outcome->result.has_value() || outcome->error; }, 30000);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->result) throw std::runtime_error("timed out");
    return std::move(*outcome->result);
}

// A session screen state for a new session with the agent at server, in a video area of viewSize,
// started (as the connect screen starts one); input goes in through surface when one is given.
inline std::unique_ptr<SessionScreenState> startSession(const QString& server, const QString& code,
                                                        const QString& password, QSizeF viewSize,
                                                        RemoteSurface* surface = nullptr) {
    const SessionInfo session = awaitTask(ApiClient::createSession(server, code, password));
    auto state = std::make_unique<SessionScreenState>();
    if (surface) state->setFocusNode(surface);
    state->setSession(session);
    state->setDeviceCode(code);
    state->setViewSize(viewSize);
    state->startUp();
    return state;
}

// A "Key:   value kB" line of /proc/self/status, or -1.
inline long statusValue(const char* key) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline long openFiles() {
    return long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// The test server and its agent (tools/testbed.py) for one benchmark run; stopped on destruction.
// Run from the source tree, or name it in KORVALEN_SOURCE_DIR.
class BenchTestbed {
public:
    // Starts it (with extra testbed.py options) and waits until the agent is registered; false,
    // having said so, when it does not come up.
    bool start(const QStringList& options = {}) {
        if (launch(options)) return true;
        std::fprintf(stderr, "testbed did not come up\n");
        return false;
    }
    ~BenchTestbed() {
        _process.terminate();
        _process.waitForFinished(5000);
    }

    QString server;
    QString code;
    QString password;  // never printed

private:
    bool launch(const QStringList& options) {
        const QString sourceDir = qEnvironmentVariable("KORVALEN_SOURCE_DIR", QDir::currentPath());
        const QString ready = _dir.filePath(QStringLiteral("ready.json"));
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{sourceDir + QStringLiteral("/tools/testbed.py"), QStringLiteral("--port"),
                                   QStringLiteral("0"), QStringLiteral("--ready-file"), ready} +
                           options);
        if (!spinUntil([&] { return QFile::exists(ready); }, 30000)) return false;
        QFile readyFile(ready);
        if (!readyFile.open(QIODevice::ReadOnly)) return false;
        const QByteArray readyText = readyFile.readAll();
        const auto info = nlohmann::ordered_json::parse(readyText.begin(), readyText.end(), nullptr, false);
        if (!info.is_object()) return false;
        server = QString::fromStdString(info.value("server", ""));
        code = QString::fromStdString(info.value("code", ""));
        password = QString::fromStdString(info.value("password", ""));
        spinUntil([] { return false; }, 1500);  // the agent registers after the server is up
        return true;
    }

    QTemporaryDir _dir;
    QProcess _process;
};

}  // namespace korvalen::bench
