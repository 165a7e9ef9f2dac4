#pragma once
// A fixture for tests that drive a whole session screen state against the real test server and
// agent: one testbed per test program, sessions opened as the connect screen opens them, the
// status texts recorded, and the control messages the agent received from this session. Input
// goes in as the page gives it: through the session's input surface.

#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "support/async.h"
#include "support/loopback_namespace.h"
#include "support/session_start.h"
#include "support/testbed_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QSizeF>
#include <QStringList>
#include <QTemporaryDir>

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace korvalen::test {

class LiveSessionTest : public ::testing::Test {
protected:
    using Json = TestbedRunner::Json;

    static void SetUpTestSuite() {
        // The latency log goes to a folder of this run, not the user's.
        static QTemporaryDir home;
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("XDG_DATA_HOME");
        if (LoopbackNamespace::only() && TestbedRunner::engineAvailable()) testbed = std::make_unique<TestbedRunner>();
    }
    static void TearDownTestSuite() { testbed.reset(); }

    void SetUp() override {
        if (!LoopbackNamespace::only()) GTEST_SKIP() << "peer connections only in a loopback-only namespace";
        if (!testbed) GTEST_SKIP() << "no WebRTC engine";
    }

    // A test before may have killed the agent: a new one, before this test's session.
    void bringAgentBack() {
        if (testbed->get("/test/state").value("agent_online", false)) return;
        testbed->post("/test/agent/restart", Json::object());
        waitUntil([&] { return testbed->get("/test/state").value("agent_online", false); }, std::chrono::seconds(20));
    }

    // A click in the middle of a 1280 x 720 picture and a key press and release, as the page gives them.
    void clickAndType() {
        emit surface.pointerPressed(QPointF(640, 360), Qt::LeftButton);
        emit surface.pointerReleased(QPointF(640, 360));
        QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
        QCoreApplication::sendEvent(&surface, &down);
        QCoreApplication::sendEvent(&surface, &up);
    }

    // A session screen state for a new session in a video area of viewSize, started.
    SessionScreenState& open(QSizeF viewSize, std::optional<SessionInfo> info = std::nullopt, QString preset = {}) {
        if (!info) info = await(ApiClient::createSession(testbed->server, testbed->code, testbed->password));
        state = SessionStart::prepare(*info, testbed->code, viewSize, &surface);
        statuses = {state->statusText()};
        QObject::connect(state.get(), &SessionScreenState::statusTextChanged, [this] { statuses << state->statusText(); });
        if (!preset.isEmpty()) state->pickPreset(preset);
        logStart = testbed->controlMessages().size();
        state->startUp();
        return *state;
    }
    bool controlling() {
        const bool ok = waitUntil([&] { return state->statusText() == "控制中" && state->renderer()->videoWidth() > 0; },
                                  std::chrono::seconds(30));
        if (!ok) std::cout << "statuses: " << history() << " video " << state->renderer()->videoWidth() << " open " << state->controlOpen() << "\n";
        return ok;
    }
    std::string history() const { return statuses.join(" → ").toStdString(); }
    // Control messages the agent received from this session.
    std::vector<Json> received() {
        auto all = testbed->controlMessages();
        return std::vector<Json>(all.begin() + std::min(logStart, all.size()), all.end());
    }

    static inline std::unique_ptr<TestbedRunner> testbed;
    RemoteSurface surface;  // outlives the state
    std::unique_ptr<SessionScreenState> state;
    QStringList statuses;
    size_t logStart = 0;
};

}  // namespace korvalen::test
