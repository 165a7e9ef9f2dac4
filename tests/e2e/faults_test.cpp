// Faults during a working session, against the real test server and agent: the server drops the
// signalling link, the agent is killed, the agent says goodbye, the media path loses packets, the
// agent's answer names a certificate it does not hold. Each test checks what the user sees and
// that nothing is lost that can be kept: the picture keeps coming, input keeps reaching the agent.
//
// Peer connections run only in a namespace whose one interface is the loopback one; started by
// hand as root, the program moves itself into a fresh one.
#include "screens/session_screen.h"
#include "services/api_client.h"
#include "services/latency_record.h"
#include "support/async.h"
#include "support/figures.h"
#include "support/live_session.h"
#include "support/loopback_namespace.h"
#include "support/random_loss.h"
#include "support/testbed_runner.h"
#include "webrtc/peer_connection.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QVideoSink>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::await;
using korvalen::test::number;
using korvalen::test::RandomLoss;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;

namespace {

// Started by hand as root: move into a loopback-only namespace before main.
[[maybe_unused]] const bool isolated = korvalen::test::LoopbackNamespace::enterPrivate();  // its loss rules stay its own

// The received video's figures from one statistics report.
struct VideoFigures {
    double framesDecoded = 0, freezeCount = 0, nackCount = 0, pliCount = 0, packetsLost = 0, packetsReceived = 0;
    int localPort = 0;  // the client's end of the selected candidate pair
};

VideoFigures figuresOf(const webrtc::RTCStatsReport& report) {
    VideoFigures f;
    std::string localId;
    for (const auto& s : report) {
        // The received picture's stream is the one with frame figures (a retransmission stream
        // may be listed beside it).
        if (s.type == "inbound-rtp" && s.values.value("kind", std::string()) == "video" && s.values.contains("framesDecoded")) {
            f.framesDecoded = number(s.values, "framesDecoded");
            f.freezeCount = number(s.values, "freezeCount");
            f.nackCount = number(s.values, "nackCount");
            f.pliCount = number(s.values, "pliCount");
            f.packetsLost = number(s.values, "packetsLost");
            f.packetsReceived = number(s.values, "packetsReceived");
        }
        if (s.type == "candidate-pair" && s.values.value("selected", false))
            localId = s.values.value("localCandidateId", std::string());
    }
    for (const auto& s : report)
        if (s.id.toStdString() == localId) f.localPort = int(number(s.values, "port"));
    return f;
}

class Faults : public test::LiveSessionTest {
protected:
    void SetUp() override {
        LiveSessionTest::SetUp();
        if (IsSkipped()) return;
        bringAgentBack();
        testbed->post("/test/agent/answer", Json{{"mode", "normal"}});  // a test before may have changed them
    }
    void TearDown() override {
        if (state) state->disconnectSession();
        state.reset();
        test::spin(300ms);
    }

    SessionScreenState& open() { return LiveSessionTest::open(QSizeF(1280, 720)); }
    VideoFigures figures() { return figuresOf(await(state->peerConnection()->getStats())); }
    // Frames decoded over a while: the picture is still coming.
    double framesDecodedOver(std::chrono::milliseconds span) {
        const double before = figures().framesDecoded;
        test::spin(span);
        return figures().framesDecoded - before;
    }
    bool agentGotTheClick() {
        return waitUntil([&] {
            const auto got = received();
            return std::count(got.begin(), got.end(), Json({{"t", "b"}, {"b", 0}, {"down", false}})) > 0 &&
                   std::any_of(got.begin(), got.end(), [](const Json& m) { return m.value("code", "") == "KeyA"; });
        }, 10s);
    }
};

}  // namespace

TEST_F(Faults, ServerDropsTheSignallingLinkAndThePictureAndInputGoOn) {
    open();
    ASSERT_TRUE(controlling()) << history();
    ASSERT_FALSE(testbed->post("/test/server/drop", Json::object())["dropped"].empty());
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "信令已断开"; }, 10s)) << history();
    const double frames = framesDecodedOver(2s);
    std::cout << "signalling dropped: " << history() << "; " << frames << " frames decoded in the 2 s after\n";
    EXPECT_GT(frames, 20);
    EXPECT_TRUE(state->controlOpen());
    EXPECT_TRUE(state->peerConnected());
    clickAndType();
    EXPECT_TRUE(agentGotTheClick());
    EXPECT_EQ(state->statusText(), "信令已断开");
}

TEST_F(Faults, ByeOnlyChangesTheStatus) {
    open();
    ASSERT_TRUE(controlling()) << history();
    testbed->post("/test/agent/signal", Json{{"type", "bye"}});
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "会话结束"; }, 10s)) << history();
    const double frames = framesDecodedOver(2s);
    std::cout << "bye: " << history() << "; " << frames << " frames decoded in the 2 s after\n";
    EXPECT_GT(frames, 20);
    EXPECT_FALSE(state->tornDown());
    EXPECT_TRUE(state->controlOpen());
    clickAndType();
    EXPECT_TRUE(agentGotTheClick());
    EXPECT_EQ(state->statusText(), "会话结束");
}

TEST_F(Faults, KilledAgentShowsTheLossThenTheFailureAndDisconnectStillWorks) {
    open();
    ASSERT_TRUE(controlling()) << history();
    const int agentPid = testbed->get("/test/state").value("agent_pid", 0);
    ASSERT_GT(agentPid, 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(agentPid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "网络中断，重连中…"; }, 15s)) << history();
    const qint64 disconnectedAfter = clock.elapsed();
    EXPECT_TRUE(state->peerConnected());  // unchanged until "failed"
    // Input while the peer is gone is dropped quietly.
    clickAndType();
    ASSERT_TRUE(waitUntil([&] { return state->statusText() == "连接失败，请重试"; }, 60s)) << history();
    const qint64 failedAfter = clock.elapsed();
    EXPECT_FALSE(state->peerConnected());
    // The control channel follows the failure: the overlay returns, the clipboard buttons go off.
    EXPECT_TRUE(waitUntil([&] { return !state->controlOpen(); }, 2s)) << history();
    std::cout << "agent killed: " << history() << "; disconnected after " << disconnectedAfter
              << " ms, failed after " << failedAfter << " ms\n";

    QElapsedTimer disconnect;
    disconnect.start();
    bool closeRequested = false;
    QObject::connect(state.get(), &SessionScreenState::closeRequested, [&] { closeRequested = true; });
    state->disconnectSession();
    std::cout << "断开 returned after " << disconnect.nsecsElapsed() / 1000 << " us\n";
    EXPECT_TRUE(state->tornDown());
    EXPECT_TRUE(closeRequested);
    const QString last = state->statusText();
    state.reset();  // dispose
    test::spin(500ms);
    EXPECT_EQ(last, "连接失败，请重试");
}

TEST_F(Faults, PacketLossIsRepairedByRetransmissionAndKeyFrames) {
    if (!RandomLoss::available()) GTEST_SKIP() << "nft is not installed";
    for (const int percent : {5, 20}) {
        open();
        ASSERT_TRUE(controlling()) << history();
        test::spin(1s);
        const VideoFigures before = figures();
        ASSERT_GT(before.localPort, 0);
        long dropped = 0;
        {
            RandomLoss loss(percent, before.localPort);
            if (!loss.active) GTEST_SKIP() << "nft cannot change this namespace's rules";
            test::spin(10s);
            dropped = loss.dropped();
        }
        const VideoFigures during = figures();
        const double frames = framesDecodedOver(2s);  // after the loss ends
        const VideoFigures after = figures();
        std::cout << percent << "% loss on port " << before.localPort << " for 10 s: " << dropped << " packets dropped; frames decoded "
                  << during.framesDecoded - before.framesDecoded << ", packets lost "
                  << during.packetsLost - before.packetsLost << " of "
                  << during.packetsReceived - before.packetsReceived + during.packetsLost - before.packetsLost
                  << ", NACKs " << during.nackCount - before.nackCount << ", PLIs " << during.pliCount - before.pliCount
                  << ", freezes " << during.freezeCount - before.freezeCount << "; " << frames
                  << " frames in the 2 s after; status " << state->statusText().toStdString() << "\n";
        EXPECT_GT(dropped, 0) << percent;
        EXPECT_GT(during.framesDecoded - before.framesDecoded, 30) << percent;
        EXPECT_GT(during.nackCount - before.nackCount + during.pliCount - before.pliCount, 0) << percent;
        EXPECT_GT(frames, 20) << percent;
        EXPECT_EQ(state->statusText(), "控制中") << percent;
        EXPECT_GE(after.freezeCount, before.freezeCount);
        state->disconnectSession();
        state.reset();
        test::spin(500ms);
    }
}

// The answer names fingerprints of a certificate the agent does not hold: whoever answers that
// way is not the peer the signalling introduced, so nothing may reach it.
TEST_F(Faults, AnAnswerWithAForeignFingerprintNeverConnects) {
    testbed->post("/test/agent/answer", Json{{"mode", "bad-fingerprint"}});
    open();
    // Time enough for ICE, DTLS and the data channel on loopback.
    waitUntil([&] { return state->statusText() == "连接失败，请重试" || state->controlOpen(); }, 15s);
    clickAndType();
    test::spin(2s);
    std::cout << "foreign fingerprint: " << history() << "\n";
    EXPECT_FALSE(statuses.contains("控制中")) << history();
    EXPECT_FALSE(state->controlOpen());
    EXPECT_FALSE(state->peerConnected());
    EXPECT_EQ(state->statusText(), "连接失败，请重试") << history();
    EXPECT_TRUE(received().empty()) << received().front().dump();
    EXPECT_EQ(state->renderer()->videoWidth(), 0);
}

// Channels the agent opens itself are of no use to a session: each is closed, and what goes wrong
// on one of them stays there. One on stream 1030 (past the 1024 streams the engine's association
// sends on: its handshake's answer cannot be sent), and a thousand more, past stream 1024 too.
TEST_F(Faults, ChannelsTheAgentOpensLeaveTheControlChannelAlone) {
    struct Case {
        const char* name;
        Json act;
    };
    for (const Case& c : {Case{"one on stream 1030", Json{{"act", "channels"}, {"ids", {1030}}}},
                          Case{"a thousand", Json{{"act", "channels"}, {"count", 1000}}}}) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_TRUE(controlling()) << history();
        const Json opened = testbed->post("/test/agent/hostile", c.act);
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
        // The agent's handshakes and ours take the association a while (the session holds input
        // back meanwhile, as in any interruption): then the control channel is as before.
        test::spin(2s);
        ASSERT_TRUE(waitUntil([&] { return state->statusText() == "控制中"; }, 20s)) << history();
        test::spin(1s);
        const size_t from = received().size();
        for (int i = 0; i < 40; ++i) {
            QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
            QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
            QCoreApplication::sendEvent(&surface, &down);
            QCoreApplication::sendEvent(&surface, &up);
        }
        const auto keys = [&] {
            const auto got = received();
            return std::count_if(got.begin() + std::min(from, got.size()), got.end(),
                                 [](const Json& m) { return m.value("code", "") == "KeyA"; });
        };
        waitUntil([&] { return keys() >= 80; }, 10s);
        std::cout << c.name << ": " << keys() << " of 80 key messages arrived; " << history() << "\n";
        EXPECT_EQ(keys(), 80);
        EXPECT_TRUE(state->controlOpen());
        EXPECT_EQ(state->statusText(), "控制中");
        EXPECT_GT(framesDecodedOver(1s), 10);
        state->disconnectSession();
        state.reset();
        test::spin(500ms);
    }
}

// The agent's association takes in stream 0 only, so the engine fails every send on the control
// channel (its stream is odd): that channel is closed and the session says so, not "控制中" with
// every key lost; the picture goes on.
TEST_F(Faults, AControlChannelTheEngineCannotSendOnIsClosed) {
    testbed->post("/test/agent/answer", Json{{"mode", "one-stream"}});
    open();
    ASSERT_TRUE(waitUntil([&] { return state->renderer()->videoWidth() > 0; }, 30s)) << history();
    clickAndType();
    const bool closed = waitUntil([&] { return !state->controlOpen() && state->statusText() == "画面传输中"; }, 10s);
    std::cout << "control channel on a stream the agent does not take: " << history() << "; open "
              << state->controlOpen() << "\n";
    EXPECT_TRUE(closed) << history();
    EXPECT_FALSE(state->controlling());
    EXPECT_GT(framesDecodedOver(1s), 10);
    EXPECT_TRUE(state->peerConnected());
}

namespace {

// The process's resident memory in MB.
double residentMb() { return double(korvalen::test::statusValue("VmRSS:")) / 1024; }

}  // namespace

// RTCP from the agent that names SSRCs no stream is sent on, or asks this receive-only side for
// pictures: the statistics keep reading the stream whose frames are decoded, and a flood of it
// (a new SSRC each packet, or picture-loss requests) leaves the picture coming and nothing held.
TEST_F(Faults, RtcpAboutStreamsThatDoNotExistLeavesTheFiguresAndThePictureAlone) {
    struct Case {
        const char* name;
        Json act;
        bool statusStays = true;  // a goodbye says the agent leaves, until its packets say otherwise
    };
    const std::vector<Case> cases = {
        {"one SDES of an unknown SSRC", Json{{"act", "rtcp"}, {"kind", "sdes"}, {"rate", 1}, {"seconds", 0.01}}},
        {"one RR of an unknown SSRC", Json{{"act", "rtcp"}, {"kind", "rr"}, {"rate", 1}, {"seconds", 0.01}}},
        {"RR from a new SSRC each packet, 5,000/s for 5 s", Json{{"act", "rtcp"}, {"kind", "rr"}, {"rate", 5000}, {"seconds", 5}}},
        // The engine forgets a stream that said goodbye, as one whose source timed out; this one
        // goes on sending.
        {"a BYE of the video stream", Json{{"act", "rtcp"}, {"kind", "bye"}, {"rate", 1}, {"seconds", 0.01}, {"new_ssrc", false}}, false},
        {"PLI from the sender's SSRC, 10,000/s for 5 s",
         Json{{"act", "rtcp"}, {"kind", "pli"}, {"rate", 10000}, {"seconds", 5}, {"new_ssrc", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_TRUE(controlling()) << history();
        test::spin(1s);
        const double before = residentMb();
        ASSERT_TRUE(testbed->post("/test/agent/hostile", c.act).value("ok", false));
        // Sampled through the act and after it: the decoded stream keeps its object all the while.
        const double seconds = c.act["seconds"].get<double>();
        const double first = figures().framesDecoded;
        int samples = 0, withoutVideo = 0;
        QElapsedTimer sampling;
        sampling.start();
        while (sampling.elapsed() < qint64(seconds * 1000) + 1500) {
            test::spin(200ms);
            ++samples;
            if (latency::summarize(await(state->peerConnection()->getStats())).value("inbound_video_reports", 0) != 1) ++withoutVideo;
        }
        const double during = figures().framesDecoded - first;
        const double after = framesDecodedOver(2s);
        const Json record = latency::summarize(await(state->peerConnection()->getStats()));
        const Json sent = testbed->post("/test/agent/hostile", Json{{"act", "state"}})["rtcp"];
        std::cout << c.name << ": " << sent.value("sent", 0) << " packets sent; frames decoded " << during << " during, "
                  << after << " in the 2 s after; RSS " << before << " -> " << residentMb() << " MB; record "
                  << record.value("fps_reported", -1.0) << " fps " << record.value("frame_width", -1.0) << " x "
                  << record.value("frame_height", -1.0) << ", " << record.value("inbound_video_reports", -1)
                  << " inbound video objects; " << withoutVideo << " of " << samples << " samples without one\n";
        EXPECT_GT(sent.value("sent", 0), 0);
        EXPECT_EQ(withoutVideo, 0);
        EXPECT_EQ(record.value("inbound_video_reports", -1), 1);
        EXPECT_GT(record.value("fps_reported", 0.0), 20);
        EXPECT_EQ(record.value("frame_width", 0.0), 1280);
        EXPECT_EQ(record.value("frame_height", 0.0), 720);
        EXPECT_GT(after, 45);  // 30 fps
        if (c.statusStays) EXPECT_EQ(state->statusText(), "控制中");
        state->disconnectSession();
        state.reset();
        test::spin(500ms);
    }
}

// An interruption longer than the RTP session's source timeout (5 s): once the pictures come
// back, so do the video figures (1.1-1.3 s after the blip here, with the pictures).
TEST_F(Faults, VideoFiguresComeBackWithThePicturesAfterAnInterruption) {
    if (!RandomLoss::available()) GTEST_SKIP() << "nft is not installed";
    open();
    ASSERT_TRUE(controlling()) << history();
    QVideoSink sink;
    int pictures = 0;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&] { ++pictures; });
    state->renderer()->setVideoSink(&sink);
    test::spin(1s);
    ASSERT_GT(pictures, 10);
    ASSERT_EQ(latency::summarize(await(state->peerConnection()->getStats())).value("inbound_video_reports", 0), 1);
    // Every UDP packet leaving anything in this namespace dropped, both ends' (lo carries both).
    const auto nft = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("nft"), args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    if (!nft({"add", "table", "inet", "blip"}) ||
        !nft({"add", "chain", "inet", "blip", "out", "{ type filter hook output priority 0; }"}))
        GTEST_SKIP() << "nft cannot change this namespace's rules";
    ASSERT_TRUE(nft({"add", "rule", "inet", "blip", "out", "meta", "l4proto", "udp", "drop"}));
    test::spin(7s);
    ASSERT_TRUE(nft({"delete", "table", "inet", "blip"}));
    const int atEnd = pictures;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return pictures > atEnd + 5; }, 20s)) << history();
    const qint64 picturesAfter = clock.elapsed();
    Json record;
    const bool figures = waitUntil([&] {
        record = latency::summarize(await(state->peerConnection()->getStats()));
        return record.value("inbound_video_reports", 0) == 1 && record.value("fps_reported", 0.0) > 0 &&
               record.value("frame_width", 0.0) == 1280;
    }, 10s);
    const qint64 figuresAfter = clock.elapsed();
    std::cout << "7 s without UDP: pictures back " << picturesAfter << " ms after, video figures "
              << (figures ? std::to_string(figuresAfter) + " ms after" : std::string("not within 10 s")) << "; "
              << record.dump() << "\n";
    EXPECT_TRUE(figures);  // how soon after the pictures is printed, not asserted
    state->renderer()->setVideoSink(nullptr);
}
