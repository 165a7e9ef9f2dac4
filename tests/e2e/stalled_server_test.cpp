// A server that accepts the connection, reads the request and never says a word: the session
// request gives up after its shipped limit of 15 s and the update check after 8 s, both with the
// real limits, while the UI event loop keeps serving a 10 ms timer the whole time.
#include "services/api_client.h"
#include "services/update_service.h"
#include "support/async.h"
#include "support/raw_http_server.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

using namespace korvalen;
using namespace std::chrono_literals;

TEST(StalledServer, BothRequestsGiveUpAtTheirLimitsAndTheLoopKeepsRunning) {
    test::RawHttpServer silent;  // reads every request, never answers, never closes

    QElapsedTimer clock;
    clock.start();
    // The 10 ms timer: how late each tick comes.
    qint64 lastTick = 0, worstGapMs = 0, ticks = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstGapMs = std::max(worstGapMs, now - lastTick);
        lastTick = now;
        ++ticks;
    });
    timer.start(10);

    std::optional<qint64> sessionFailedAt, updateDoneAt;
    QString sessionError;
    bool sessionSucceeded = false;
    std::optional<UpdateInfo> update;
    // Named lambdas: a coroutine lambda's captures live in the lambda object, not in its frame.
    auto askForSession = [&]() -> QCoro::Task<void> {
        try {
            co_await ApiClient::createSession(silent.base(), QStringLiteral("123456789"), QStringLiteral("654321"));
            sessionSucceeded = true;
        } catch (const ApiException& refusal) {
            sessionError = QStringLiteral("ApiException: ") + refusal.message;
        } catch (const std::exception& error) {
            sessionError = QString::fromUtf8(error.what());
        }
        sessionFailedAt = clock.elapsed();
    };
    auto askForUpdate = [&]() -> QCoro::Task<void> {
        update = co_await UpdateService::check(silent.base());
        updateDoneAt = clock.elapsed();
    };
    auto session = askForSession();
    auto check = askForUpdate();

    ASSERT_TRUE(test::waitUntil([&] { return sessionFailedAt && updateDoneAt; }, 25s));
    timer.stop();

    std::cout << "update check gave none after " << *updateDoneAt << " ms; session request failed after "
              << *sessionFailedAt << " ms: " << sessionError.toStdString() << "\n"
              << "10 ms timer: " << ticks << " ticks in " << lastTick << " ms, longest gap " << worstGapMs << " ms\n";

    EXPECT_EQ(silent.requests.size(), 2);
    EXPECT_FALSE(update.has_value());
    EXPECT_GE(*updateDoneAt, 8000);
    EXPECT_LT(*updateDoneAt, 12000);
    EXPECT_FALSE(sessionSucceeded);
    EXPECT_FALSE(sessionError.startsWith("ApiException")) << sessionError.toStdString();
    EXPECT_TRUE(sessionError.contains("15 秒")) << sessionError.toStdString();
    EXPECT_GE(*sessionFailedAt, 15000);
    EXPECT_LT(*sessionFailedAt, 19000);
    // The loop was never blocked: a blocked loop shows as one long gap and few ticks.
    EXPECT_LT(worstGapMs, 1000);
    EXPECT_GT(ticks, lastTick / 10 / 4);
}
