// The latency log's outputs: the console line and the append-only file in the user's data folder.
#include "services/latency_metrics.h"
#include "webrtc/peer_connection.h"

#include "support/async.h"
#include "support/loopback_namespace.h"
#include "support/testbed_runner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace korvalen;
using namespace std::chrono_literals;

namespace {

// What a piece of code writes to standard output.
std::string stdoutOf(const std::function<void()>& body) {
    // The descriptor itself is redirected, so output is caught whether it comes through stdio, a
    // C++ stream or a direct write.
    QTemporaryFile capture;
    EXPECT_TRUE(capture.open());
    // Text buffered before the call belongs to the real output; without this flush it would end up
    // in the capture.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture.handle(), STDOUT_FILENO);
    try {
        body();
    } catch (...) {
        // The same restoration as on the normal path. Without it, everything printed after an
        // exception would still go to the temporary file.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        throw;
    }
    // Must come before descriptor 1 is switched back: stdio may still hold text from body, which
    // would otherwise reach the real output and be absent from the result.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The duplicated descriptor shares its file offset with the capture, so after the writes it
    // stands at the end.
    capture.seek(0);
    return capture.readAll().toStdString();
}

// Lets each test point HOME at a temporary folder and restores the environment afterwards.
// XDG_DATA_HOME is removed because an absolute value there takes precedence over HOME and would
// lead the log away from the test's folder.
class LatencyLog : public ::testing::Test {
protected:
    void SetUp() override {
        _home = qgetenv("HOME");
        _dataHome = qgetenv("XDG_DATA_HOME");
        _hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qunsetenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        qputenv("HOME", _home);
        if (_hadDataHome) qputenv("XDG_DATA_HOME", _dataHome);
        else qunsetenv("XDG_DATA_HOME");
    }
    QByteArray _home;
    QByteArray _dataHome;
    // Tells an unset variable from an empty one, which qgetenv reports alike.
    bool _hadDataHome = false;
};

// Where the log of a user with this home folder is, by the platform's custom.
QString logUnder(const QTemporaryDir& home) {
#ifdef Q_OS_MACOS
    return home.filePath("Library/Application Support/Korvalen/latency.jsonl");
#else
    return home.filePath(".local/share/Korvalen/latency.jsonl");
#endif
}

// The marker keeps a missing file distinct from an empty one. It holds no newline, so counting
// lines in a missing log gives 0.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace

TEST_F(LatencyLog, EachRecordGoesToTheConsoleAndIsAppendedToTheFile) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    const QString log = logUnder(home);

    LatencyMetrics first("s-1");
    // Records are written directly, without start, so no sampler adds lines of its own.
    const std::string console = stdoutOf([&] {
        first._write(R"({"ts":"a","session":"s-1"})");
        first._write(R"({"ts":"b","session":"s-1"})");
    });
    EXPECT_EQ(console, "[KorvalenLatency] {\"ts\":\"a\",\"session\":\"s-1\"}\n"
                       "[KorvalenLatency] {\"ts\":\"b\",\"session\":\"s-1\"}\n");
    // Written at once, not left in a buffer.
    EXPECT_EQ(readAll(log), "{\"ts\":\"a\",\"session\":\"s-1\"}\n{\"ts\":\"b\",\"session\":\"s-1\"}\n");
    first.stop();

    // A later session adds its lines after the earlier ones.
    LatencyMetrics second("s-2");
    // Captured only to keep the line out of the test's output; the text is dropped.
    stdoutOf([&] { second._write(R"({"ts":"c"})"); });
    EXPECT_EQ(readAll(log), "{\"ts\":\"a\",\"session\":\"s-1\"}\n{\"ts\":\"b\",\"session\":\"s-1\"}\n{\"ts\":\"c\"}\n");
}

TEST_F(LatencyLog, WithoutAHomeOnlyTheConsoleLineIsWritten) {
    for (bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
        if (unset)
            qunsetenv("HOME");
        else
            qputenv("HOME", "");
        try {
            LatencyMetrics::_openSink();
            ADD_FAILURE() << "opened a log without a home folder";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "HOME unavailable");
        }
        LatencyMetrics metrics("s-1");
        bool failed = false;
        const std::string console = stdoutOf([&] {
            // Caught inside the body on purpose: an exception leaving it would make stdoutOf
            // rethrow, and the captured line would be lost.
            try {
                metrics._write("{}");
            } catch (...) {
                failed = true;
            }
        });
        EXPECT_TRUE(failed);
        // The line reached the console before the log failed to open.
        EXPECT_EQ(console, "[KorvalenLatency] {}\n");
    }
    // With a home again, the next record opens the log.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    LatencyMetrics metrics("s-1");
    stdoutOf([&] { metrics._write("{}"); });
    EXPECT_EQ(readAll(logUnder(home)), "{}\n");
}

TEST_F(LatencyLog, ASamplerWithoutAConnectionStopsAtItsFirstTick) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    LatencyMetrics metrics("s-1");
    metrics.start(nullptr);
    // The null connection is not noticed by start, only by the first tick.
    EXPECT_TRUE(metrics.running());
    // The wait runs inside the capture, so anything the tick printed would be seen.
    const std::string console = stdoutOf([&] { EXPECT_TRUE(test::waitUntil([&] { return !metrics.running(); }, 3s)); });
    EXPECT_EQ(console, "");
    // Not even the log's folder was made, so starting a sampler creates nothing on disk before
    // there is a record.
    EXPECT_TRUE(QDir(home.path()).isEmpty());
    metrics.stop();  // harmless when already stopped
    EXPECT_FALSE(metrics.running());
}

TEST_F(LatencyLog, SamplesARealConnectionOnceASecondUntilItCloses) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    const QString log = logUnder(home);
    auto lines = [&] { return readAll(log).count('\n'); };

    if (!test::LoopbackNamespace::only()) GTEST_SKIP() << "peer connections only in a loopback-only namespace";
    webrtc::RTCPeerConnection* pc = nullptr;
    try {
        pc = webrtc::RTCPeerConnection::create({});
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no WebRTC engine: " << error.what();
    }
    LatencyMetrics metrics("s-real");
    const std::string console = stdoutOf([&] {
        metrics.start(pc);
        // Two records at one a second take about two seconds; the limit of 5 leaves room for a
        // slow machine.
        EXPECT_TRUE(test::waitUntil([&] { return lines() >= 2; }, 5s));
    });
    // Every file line is a record, and the console shows the same records.
    const QList<QByteArray> records = readAll(log).trimmed().split('\n');
    for (const QByteArray& line : records) {
        const Json record = Json::parse(line.toStdString());
        ASSERT_TRUE(record.is_object());
        // The order of the keys is checked too: ts, then session, with inbound_video_reports at
        // the end. An object sorted by key would begin with inbound_video_reports and fail here.
        auto it = record.begin();
        EXPECT_EQ(it.key(), "ts");
        EXPECT_EQ((++it).key(), "session");
        EXPECT_EQ(record["session"], "s-real");
        // The connection was created but never negotiated, so there is no incoming video to
        // report.
        EXPECT_EQ(record["inbound_video_reports"], 0);
        EXPECT_EQ(record.rbegin().key(), "inbound_video_reports");
        EXPECT_NE(console.find("[KorvalenLatency] " + line.toStdString() + "\n"), std::string::npos);
    }

    // The tick after the close stops the sampler; no more lines follow.
    pc->close();
    EXPECT_TRUE(test::waitUntil([&] { return !metrics.running(); }, 3s));
    const auto written = lines();
    // Longer than the one-second interval, so a sampler that was still alive would have added a
    // line by now.
    test::spin(1500ms);
    EXPECT_EQ(lines(), written);
    // The test owns the connection and frees it only after the sampler, which was given the raw
    // pointer, has stopped.
    delete pc;
}
