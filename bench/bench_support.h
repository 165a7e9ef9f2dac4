#pragma once
// Shared by the session benchmarks: the application they run as, on the harness the tests use
// (tests/support): the test server and agent, the loopback-only check, the waits, a session
// opened as the connect screen opens it, and the process's own figures.

#include "support/async.h"
#include "support/figures.h"
#include "support/loopback_namespace.h"
#include "support/session_start.h"
#include "support/testbed_runner.h"

#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "webrtc/webrtc_plugin.h"

#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace korvalen::bench {

using test::inboundVideo;
using test::number;
using test::openFiles;
using test::statusValue;

// Benchmarks open peer connections only where every interface is the loopback one; outside such a
// namespace this says so and returns false.
inline bool loopbackOnly() {
    if (test::LoopbackNamespace::only()) return true;
    std::fprintf(stderr, "run me in a loopback-only network namespace (see the top of the file)\n");
    return false;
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

// The harness's waits in the benchmarks' milliseconds; a task is given 30 s.
inline bool spinUntil(const std::function<bool()>& done, qint64 ms) { return test::waitUntil(done, std::chrono::milliseconds(ms)); }
template <typename T>
T awaitTask(QCoro::Task<T> task) {
    return test::await(std::move(task), std::chrono::seconds(30));
}

// A session screen state for a new session with the agent at server, in a video area of viewSize,
// started (as the connect screen starts one); input goes in through surface when one is given.
inline std::unique_ptr<SessionScreenState> startSession(const QString& server, const QString& code,
                                                        const QString& password, QSizeF viewSize,
                                                        RemoteSurface* surface = nullptr) {
    auto state = test::SessionStart::prepare(awaitTask(ApiClient::createSession(server, code, password)), code, viewSize, surface);
    state->startUp();
    return state;
}

// The test server and its agent for one benchmark run (the harness's TestbedRunner), stopped on
// destruction.
class BenchTestbed {
public:
    // Starts it (with extra testbed.py options) and waits until the agent is registered; false,
    // having said so, when it does not come up.
    bool start(const QStringList& options = {}) {
        try {
            _runner = std::make_unique<test::TestbedRunner>(options);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "testbed did not come up: %s\n", error.what());
            return false;
        }
        server = _runner->server;
        code = _runner->code;
        password = _runner->password;
        return true;
    }

    QString server;
    QString code;
    QString password;  // never printed

private:
    std::unique_ptr<test::TestbedRunner> _runner;
};

}  // namespace korvalen::bench
