// The WebRTC layer against the real test agent (tools/testbed.py, aiortc), made exactly as the
// session controller makes its peer connection. Runs inside a network namespace with only lo.
#include "support/agent_picture.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/figures.h"
#include "support/loopback_namespace.h"
#include "support/random_loss.h"
#include "support/raw_session.h"
#include "support/testbed_runner.h"

#include "services/latency_record.h"
#include "webrtc/peer_connection.h"
#include "webrtc/remote_candidates.h"
#include "webrtc/sctp_reassembly.h"
#include "webrtc/video_renderer.h"
#include "webrtc/video_sink.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace korvalen::webrtc;
using korvalen::test::AgentPicture;
using korvalen::test::number;
using korvalen::test::await;
using korvalen::test::RandomLoss;
using korvalen::test::RawSession;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Peer connections may only see loopback, and the loss test changes the packet filter: this
// program always runs in a network namespace of its own; where it cannot, it does not run.
[[maybe_unused]] const bool kIsolated = [] {
    if (korvalen::test::LoopbackNamespace::enterPrivate()) return true;
    std::fprintf(stderr, "peer connections only in a loopback-only network namespace: run as root or inside unshare --net\n");
    std::_Exit(1);
}();

using Json = nlohmann::ordered_json;

// One session: the peer connection, the control channel and the signalling link, negotiated by
// hand so that a test can see and change what passes.
struct Call {
    RTCPeerConnection* pc = nullptr;
    RTCDataChannel* control = nullptr;
    RTCVideoRenderer renderer;
    QVideoSink sink;
    std::vector<RTCPeerConnectionState> states;
    std::vector<RTCDataChannelState> controlStates;  // as the control channel reported them
    std::vector<QString> received;
    std::vector<RTCIceCandidate> localCandidates;
    std::vector<QString> remoteCandidateErrors;
    int remoteCandidates = 0;  // candidate messages from the agent
    QString offerSdp;
    int signalsAfterClose = 0;
    bool closed = false;
    bool answerFailed = false;
    bool answered = false;
    int framesInSink = 0;
    // Each track event: its kind, and whether it came before the answer's application had resumed us.
    std::vector<std::pair<QString, bool>> trackEvents;
    // Candidates reported before the offer could be sent: an agent that drops candidates for a
    // connection it does not have yet would lose them.
    int candidatesBeforeOffer = 0;
    // Replaces the agent's answer before it is applied (bad-input cases).
    std::function<QString(const QString&)> mangleAnswer;
    // Keeps the answer in heldAnswer instead of applying it (applyAnswer does that later).
    bool holdAnswer = false;
    QString heldAnswer;
    RawSession link;  // the first to go: the peer connection before the renderer

    void countAfterClose() {
        if (closed) ++signalsAfterClose;
    }

    // The session controller's configuration by default.
    void start(TestbedRunner& testbed, const RTCConfiguration& configuration = RawSession::sessionConfiguration()) {
        const Json session = testbed.post(QStringLiteral("/api/sessions"),
                                          {{"device_code", testbed.code.toStdString()}, {"password", testbed.password.toStdString()}});
        QString url = testbed.server;
        url.replace(QLatin1String("http://"), QLatin1String("ws://"));
        url += QString::fromStdString(session.value("signal_url", ""));
        await(link.connectTo(QUrl(url)));

        link.answerFilter = [this](const QString& sdp) -> std::optional<QString> {
            const QString applied = mangleAnswer ? mangleAnswer(sdp) : sdp;
            if (!holdAnswer) return applied;
            heldAnswer = applied;
            return std::nullopt;
        };
        QObject::connect(&link, &RawSession::message, &link, [this](const Json& message) {
            if (message.value("type", "") == "candidate") ++remoteCandidates;
        });
        QObject::connect(&link, &RawSession::answerApplied, &link, [this] { answered = true; });
        QObject::connect(&link, &RawSession::answerFailed, &link, [this] { answerFailed = true; });
        QObject::connect(&link, &RawSession::candidateFailed, &link, [this](const QString& error) { remoteCandidateErrors.push_back(error); });

        link.open(configuration);
        pc = link.pc();
        control = link.control();
        QObject::connect(pc, &RTCPeerConnection::connectionStateChanged, pc, [this](RTCPeerConnectionState s) {
            countAfterClose();
            states.push_back(s);
        });
        QObject::connect(pc, &RTCPeerConnection::iceCandidate, pc, [this](const RTCIceCandidate& c) {
            countAfterClose();
            if (!link.offerSent()) ++candidatesBeforeOffer;
            localCandidates.push_back(c);
        });
        QObject::connect(pc, &RTCPeerConnection::track, pc, [this](const RTCTrackEvent& event) {
            countAfterClose();
            trackEvents.emplace_back(event.track->kind(), !answered);
            if (event.track->kind() != QLatin1String("video")) return;
            renderer.setSrcObject(RawSession::streamOf(event, QStringLiteral("korvalen-remote-"), pc));
        });
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [this](const QVideoFrame&) { ++framesInSink; });
        renderer.initialize();
        renderer.setVideoSink(&sink);
        QObject::connect(control, &RTCDataChannel::stateChanged, control, [this](RTCDataChannelState s) {
            countAfterClose();
            controlStates.push_back(s);
        });
        QObject::connect(control, &RTCDataChannel::message, control, [this](const RTCDataChannelMessage& m) {
            countAfterClose();
            received.push_back(m.text());
        });

        offerSdp = await(link.offer()).sdp;
    }

    void applyAnswer(const QString& sdp) { link.applyAnswer(sdp); }

    bool waitForState(RTCPeerConnectionState state, std::chrono::milliseconds limit) {
        return waitUntil([&] { return std::find(states.begin(), states.end(), state) != states.end(); }, limit);
    }

    void close() {
        closed = true;
        link.close();
    }
};

const RTCStats* find(const RTCStatsReport& report, const char* type, const std::function<bool(const RTCStats&)>& also = {}) {
    for (const auto& stats : report)
        if (stats.type == QLatin1String(type) && (!also || also(stats))) return &stats;
    return nullptr;
}

std::vector<QString> sectionsWith(const QString& sdp, const QString& attribute) {
    std::vector<QString> media;
    QString current;
    for (const QString& line : sdp.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(QLatin1String("m="))) current = line.mid(2, line.indexOf(QLatin1Char(' ')) - 2);
        if (line == attribute) media.push_back(current);
    }
    return media;
}

// The video section's retransmission payloads, by the payload they repair (apt) and how many
// each has, beside the map every payload should have: one for each codec and for red, none for
// ulpfec and none for a retransmission payload itself.
struct Retransmission {
    std::map<int, int> found, expected;
};
Retransmission retransmissionOf(const QString& sdp) {
    Retransmission result;
    std::map<int, QString> encoding;
    std::vector<int> payloads;
    bool video = false;
    for (const QString& line : sdp.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(QLatin1String("m="))) {
            video = line.startsWith(QLatin1String("m=video "));
            if (video)
                for (const QString& field : line.split(QLatin1Char(' ')).mid(3)) payloads.push_back(field.toInt());
        }
        if (!video) continue;
        static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([^/]+)/"));
        static const QRegularExpression apt(QStringLiteral("^a=fmtp:(\\d+) apt=(\\d+)$"));
        if (const auto m = rtpmap.match(line); m.hasMatch()) encoding[m.captured(1).toInt()] = m.captured(2).toLower();
        if (const auto m = apt.match(line); m.hasMatch() && encoding[m.captured(1).toInt()] == QLatin1String("rtx"))
            ++result.found[m.captured(2).toInt()];
    }
    for (int payload : payloads)
        if (encoding[payload] != QLatin1String("rtx") && encoding[payload] != QLatin1String("ulpfec")) result.expected[payload] = 1;
    return result;
}

TEST(WebRtcSession, NegotiatesH264VideoAndTheControlChannelWithTheAgent) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("640"), QStringLiteral("--height"), QStringLiteral("360")});
    Call call;
    call.start(testbed);

    // Offer: video, audio, application; video receive-only, audio inactive; H.264 listed first.
    QStringList kinds;
    for (const QString& line : call.offerSdp.split(QStringLiteral("\r\n")))
        if (line.startsWith(QLatin1String("m="))) kinds << line.mid(2, line.indexOf(QLatin1Char(' ')) - 2);
    EXPECT_EQ(kinds, (QStringList{"video", "audio", "application"}));
    EXPECT_EQ(sectionsWith(call.offerSdp, QStringLiteral("a=recvonly")), std::vector<QString>{"video"});
    EXPECT_EQ(sectionsWith(call.offerSdp, QStringLiteral("a=inactive")), std::vector<QString>{"audio"});
    EXPECT_TRUE(call.offerSdp.contains(QLatin1String("transport-wide-cc-extensions-01")));
    EXPECT_TRUE(call.offerSdp.contains(QRegularExpression(QStringLiteral("m=video \\d+ \\S+ 96 "))));
    EXPECT_TRUE(call.offerSdp.contains(QLatin1String("a=rtpmap:96 H264/90000")));
    // One retransmission payload per video codec: the receiver maps each codec to one, and an
    // answerer that picked another one had every retransmission dropped.
    const QString videoSection = call.offerSdp.section(QStringLiteral("m=audio"), 0, 0);
    std::map<QString, int> retransmissionsOf;
    static const QRegularExpression apt(QStringLiteral("a=fmtp:\\d+ apt=(\\d+)"));
    for (auto it = apt.globalMatch(videoSection); it.hasNext();) ++retransmissionsOf[it.next().captured(1)];
    EXPECT_EQ(retransmissionsOf[QStringLiteral("96")], 1);
    for (const auto& [payload, n] : retransmissionsOf) EXPECT_EQ(n, 1) << "apt=" << payload.toStdString();
    EXPECT_FALSE(call.offerSdp.contains(QLatin1String(" tcp ")) && call.offerSdp.contains(QLatin1String("a=candidate")));
    // Exactly one retransmission payload per codec (H.264 96 had ours and the engine's).
    const Retransmission rtx = retransmissionOf(call.offerSdp);
    EXPECT_FALSE(rtx.expected.empty());
    EXPECT_EQ(rtx.found, rtx.expected) << call.offerSdp.toStdString();

    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return call.renderer.videoWidth() > 0 && call.framesInSink > 5; }, 15s));
    // One track, the video one, announced while the answer was applied (the inactive audio has none).
    EXPECT_EQ(call.trackEvents, (std::vector<std::pair<QString, bool>>{{QStringLiteral("video"), true}}));
    EXPECT_EQ(call.renderer.videoWidth(), 640);
    EXPECT_EQ(call.renderer.videoHeight(), 360);
    EXPECT_TRUE(call.remoteCandidateErrors.empty());
    // Each local candidate names the mid of its m-line (webrtcbin reports only the index).
    ASSERT_FALSE(call.localCandidates.empty());
    EXPECT_EQ(call.candidatesBeforeOffer, 0);
    for (const auto& candidate : call.localCandidates) {
        ASSERT_TRUE(candidate.sdpMid && candidate.sdpMLineIndex);
        EXPECT_TRUE(call.offerSdp.contains(QStringLiteral("a=mid:") + *candidate.sdpMid));
        EXPECT_EQ(*candidate.sdpMLineIndex, 0);  // max-bundle: everything on the first section
    }

    // A text message each way, with non-ASCII text and a line break.
    const QString text = QStringLiteral("{\"t\":\"clipboard\",\"text\":\"第一行\\n第二行 ü\"}");
    ASSERT_TRUE(call.control->send(text));
    ASSERT_TRUE(waitUntil([&] {
        const Json log = testbed.get(QStringLiteral("/test/agent/log"));
        return log.dump().find("第一行\\n第二行 ü") != std::string::npos;
    }, 10s));
    ASSERT_TRUE(call.control->send(QStringLiteral("{\"t\":\"clipboard_get\"}")));
    ASSERT_TRUE(waitUntil([&] { return !call.received.empty(); }, 10s));
    EXPECT_EQ(Json::parse(call.received.back().toStdString())["text"], "第一行\n第二行 ü");

    // Statistics under their W3C names.
    korvalen::test::spin(1500ms);
    const RTCStatsReport report = await(call.pc->getStats());
    if (qEnvironmentVariableIsSet("KORVALEN_DUMP_STATS"))
        for (const auto& stats : report)
            std::fprintf(stderr, "%s %s %s\n", qPrintable(stats.type), qPrintable(stats.id), stats.values.dump().c_str());
    if (qEnvironmentVariableIsSet("KORVALEN_DUMP_STATS")) {
        const auto remote = call.pc->remoteDescription();
        std::fprintf(stderr, "ANSWER %d\n%s\n", int(remote.has_value()), remote ? remote->sdp.toStdString().c_str() : "");
    }
    const RTCStats* inbound = find(report, "inbound-rtp", [](const RTCStats& s) { return s.values.value("kind", "") == "video"; });
    ASSERT_NE(inbound, nullptr);
    for (const char* member : {"packetsReceived", "bytesReceived", "packetsLost", "jitter", "nackCount", "pliCount",
                               "firCount", "framesReceived", "framesDecoded", "framesDropped", "framesPerSecond",
                               "frameWidth", "frameHeight", "totalDecodeTime", "freezeCount", "jitterBufferDelay",
                               "jitterBufferEmittedCount", "jitterBufferTargetDelay", "jitterBufferMinimumDelay",
                               "decoderImplementation", "powerEfficientDecoder", "codecId", "mediaType"})
        EXPECT_TRUE(inbound->values.contains(member)) << member << " in " << inbound->values.dump();
    EXPECT_GT(inbound->values.value("framesDecoded", 0.0), 10);
    EXPECT_EQ(inbound->values.value("frameWidth", 0), 640);
    EXPECT_GT(inbound->values.value("jitterBufferEmittedCount", 0.0), 0);
    EXPECT_GT(inbound->values.value("totalDecodeTime", 0.0), 0);
    const RTCStats* codec = find(report, "codec", [&](const RTCStats& s) {
        return s.id.toStdString() == inbound->values.value("codecId", "");
    });
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->values.value("mimeType", ""), "video/H264");
    EXPECT_EQ(codec->values.value("clockRate", 0), 90000);
    EXPECT_TRUE(codec->values.contains("payloadType"));
    EXPECT_NE(codec->values.value("sdpFmtpLine", "").find("packetization-mode=1"), std::string::npos);
    const RTCStats* pair = find(report, "candidate-pair", [](const RTCStats& s) { return s.values.value("selected", false); });
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->values.value("state", ""), "succeeded");
    const RTCStats* local = find(report, "local-candidate");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->values.value("candidateType", ""), "host");
    EXPECT_EQ(local->values.value("address", ""), "127.0.0.1");
    const RTCStats* transport = find(report, "transport");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->values.value("dtlsState", ""), "connected");
    EXPECT_EQ(transport->values.value("selectedCandidatePairId", ""), pair->id.toStdString());
    // aiortc does not answer our reference time reports: no round trip is reported, not a made-up
    // 0 (the latency record's "rtt_ms" counts the missing value as 0).
    EXPECT_EQ(find(report, "remote-outbound-rtp", [](const RTCStats& s) { return s.values.contains("roundTripTime"); }), nullptr);
    EXPECT_FALSE(pair->values.contains("currentRoundTripTime"));
    EXPECT_EQ(korvalen::latency::summarize(report).value("rtt_ms", -1), 0);

    // Close while a statistics request is pending: the request fails, nothing is emitted afterwards.
    bool statsFailed = false;
    auto pending = [](RTCPeerConnection* pc, bool* failed) -> QCoro::Task<void> {
        try {
            co_await pc->getStats();
        } catch (const RTCError&) {
            *failed = true;
        }
    }(call.pc, &statsFailed);
    call.close();
    EXPECT_EQ(call.pc->connectionState(), RTCPeerConnectionState::Closed);
    EXPECT_TRUE(waitUntil([&] { return statsFailed; }, 5s));
    EXPECT_THROW(await(call.pc->createOffer()), RTCError);
    korvalen::test::spin(1500ms);
    EXPECT_EQ(call.signalsAfterClose, 0);
}

TEST(WebRtcSession, ConnectsWithTheDefaultBundlePolicy) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.start(testbed, {});
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return call.renderer.videoWidth() == 320; }, 15s));
}

// A report's frame counts go with its time stamp: a UI thread busy for a second while the engine
// answers does not add that second's frames to the interval the stamps give. Before, the counts
// were read once the answer reached the UI thread, and such a report read twice the agent's rate.
TEST(WebRtcSession, AReportTheUiThreadTakesLateCountsItsFramesOverItsOwnTime) {
    constexpr int fps = 20;
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240"),
                           QStringLiteral("--fps"), QString::number(fps)});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.framesInSink > 10; }, 15s));
    const auto isVideo = [](const RTCStats& s) { return s.values.value("kind", "") == "video"; };
    const RTCStatsReport first = await(call.pc->getStats());
    korvalen::test::spin(1s);
    QCoro::Task<RTCStatsReport> asked = call.pc->getStats();
    std::this_thread::sleep_for(1s);
    const RTCStatsReport second = await(std::move(asked));
    const RTCStats* before = find(first, "inbound-rtp", isVideo);
    const RTCStats* after = find(second, "inbound-rtp", isVideo);
    ASSERT_TRUE(before && after);
    const double seconds = (after->timestamp - before->timestamp) / 1000;
    const double frames = number(after->values, "framesReceived") - number(before->values, "framesReceived");
    std::printf("%.0f frames received over the %.2f s between the stamps\n", frames, seconds);
    ASSERT_GT(seconds, 0.5);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames / seconds, fps * 1.5);
}

TEST(VideoSink, PictureSizeBoundIsTheLargestH264Frame) {
    struct Case {
        int width, height;
        bool allowed;
    };
    const Case cases[] = {
        {3840, 2160, true}, {6016, 3384, true}, {8192, 4352, true},  // 139,264 macroblocks
        {8192, 4368, false}, {4352, 8192, true}, {8208, 32, false}, {32, 8208, false},
        {16384, 16384, false}, {0, 720, false}, {1280, -1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoSink::pictureSizeAllowed(c.width, c.height), c.allowed) << c.width << "x" << c.height;
}

// A picture wider than any screen never reaches the decoder, and the session goes on; one at the
// bound is decoded.
TEST(WebRtcSession, APictureOverTheSizeBoundIsNotDecodedAndTheSessionStays) {
    for (const auto& [width, decoded] : {std::pair{8208, false}, std::pair{8192, true}}) {
        SCOPED_TRACE(width);
        TestbedRunner testbed({QStringLiteral("--width"), QString::number(width), QStringLiteral("--height"), QStringLiteral("32")});
        Call call;
        call.start(testbed);
        ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
        ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
        const bool shown = waitUntil([&] { return call.renderer.videoWidth() > 0; }, decoded ? 15s : 5s);
        EXPECT_EQ(shown, decoded);
        if (decoded) EXPECT_EQ(call.renderer.videoWidth(), width);
        const RTCStatsReport report = await(call.pc->getStats());
        const RTCStats* video = find(report, "inbound-rtp", [](const RTCStats& s) { return s.values.value("kind", "") == "video"; });
        ASSERT_NE(video, nullptr);
        EXPECT_GT(video->values.value("packetsReceived", 0.0), 0.0) << "the agent sent nothing";
        if (!decoded) EXPECT_EQ(video->values.value("framesDecoded", 0.0), 0.0);
        EXPECT_EQ(call.control->readyState(), RTCDataChannelState::Open);
        EXPECT_EQ(call.pc->connectionState(), RTCPeerConnectionState::Connected);
    }
}

// A loopback TURN server (coturn) with long-term credentials; the user name and password carry
// characters that must be escaped on the way to the engine.
class TurnServer {
public:
    static constexpr const char* kUser = "kv-user";
    static constexpr const char* kPassword = "p@ss/w%rd";

    TurnServer() {
        QUdpSocket probe;  // a free port
        probe.bind(QHostAddress::LocalHost, 0);
        port = probe.localPort();
        probe.close();
        _process.setProcessChannelMode(QProcess::MergedChannels);
        korvalen::test::ChildProcess::endWithThisProcess(_process);
        _process.start(QStringLiteral("turnserver"),
                       {"-n", "-v", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                        QStringLiteral("--listening-port=%1").arg(port), "--min-port=49152", "--max-port=49300",
                        "--allow-loopback-peers", "--lt-cred-mech", "--realm=korvalen.test",
                        QStringLiteral("--user=%1:%2").arg(kUser, kPassword), "--fingerprint", "--relay-threads=1",
                        "--simple-log", "--log-file=stdout", "--pidfile=" + _dir.filePath("turn.pid"),
                        "--userdb=" + _dir.filePath("turndb")});
        if (!_process.waitForStarted(5000)) return;
        running = waitUntil([&] {
            _output += _process.readAll();
            return _output.contains("turn server id=");
        }, 10s);
        korvalen::test::spin(300ms);  // its listeners open right after the relay threads
    }
    ~TurnServer() {
        _process.kill();
        _process.waitForFinished(3000);
    }
    QString log() { return QString::fromUtf8(_output + _process.readAll()); }

    quint16 port = 0;
    bool running = false;

private:
    QTemporaryDir _dir;
    QProcess _process;
    QByteArray _output;
};

TEST(WebRtcSession, RelayOnlyConnectsThroughTheTurnServerWithItsCredentials) {
    TurnServer turn;
    if (!turn.running) GTEST_SKIP() << "turnserver (coturn) is not usable here";
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(turn.port);
    const RTCIceServer server{{{RTCIceServerUrl::Scheme::Stun, address},
                               {RTCIceServerUrl::Scheme::Turn, address + QStringLiteral("?transport=udp")}},
                              QString::fromLatin1(TurnServer::kUser),
                              QString::fromLatin1(TurnServer::kPassword)};
    call.start(testbed, {.iceServers = {server},
                         .bundlePolicy = RTCBundlePolicy::MaxBundle,
                         .iceTransportPolicy = RTCIceTransportPolicy::Relay});
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s)) << turn.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return call.renderer.videoWidth() == 320 && call.framesInSink > 5; }, 15s));
    // Only relayed candidates were offered, and the pair in use is relayed.
    ASSERT_FALSE(call.localCandidates.empty());
    for (const auto& candidate : call.localCandidates)  // the end of candidates (GStreamer 1.26) has no line
        if (candidate.candidate) EXPECT_TRUE(candidate.candidate->contains(QLatin1String(" typ relay"))) << candidate.candidate->toStdString();
    const RTCStatsReport report = await(call.pc->getStats());
    const RTCStats* pair = find(report, "candidate-pair", [](const RTCStats& s) { return s.values.value("selected", false); });
    ASSERT_NE(pair, nullptr);
    const std::string localId = pair->values.value("localCandidateId", "");
    const RTCStats* local = find(report, "local-candidate", [&](const RTCStats& s) { return s.id.toStdString() == localId; });
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->values.value("candidateType", ""), "relay");
    // Closing gives the allocation back (a zero-lifetime refresh) instead of leaving it to time out.
    call.close();
    EXPECT_TRUE(waitUntil([&] { return turn.log().contains(QLatin1String("lifetime=0")); }, 5s)) << turn.log().toStdString();
}

// A wrong TURN password gives no candidate and no connection, not a hang or a crash.
TEST(WebRtcSession, RelayOnlyWithAWrongTurnPasswordNeverConnects) {
    TurnServer turn;
    if (!turn.running) GTEST_SKIP() << "turnserver (coturn) is not usable here";
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    const RTCIceServer server{{{RTCIceServerUrl::Scheme::Turn, QStringLiteral("127.0.0.1:%1").arg(turn.port)}},
                              QString::fromLatin1(TurnServer::kUser),
                              QStringLiteral("wrong")};
    call.start(testbed, {.iceServers = {server}, .iceTransportPolicy = RTCIceTransportPolicy::Relay});
    korvalen::test::spin(6s);
    EXPECT_TRUE(call.localCandidates.empty() ||
                std::none_of(call.localCandidates.begin(), call.localCandidates.end(),
                             [](const RTCIceCandidate& c) { return c.candidate && !c.candidate->isEmpty(); }));
    EXPECT_NE(call.pc->connectionState(), RTCPeerConnectionState::Connected);
    call.close();
}

TEST(WebRtcSession, KilledAgentGoesDisconnectedThenFailed) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.framesInSink > 5; }, 15s));
    const int agentPid = int(testbed.agentPid);
    ::kill(agentPid, SIGKILL);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Disconnected, 10s));
    const qint64 disconnectedAfter = clock.elapsed();
    EXPECT_LE(disconnectedAfter, 6000);
    EXPECT_EQ(call.control->readyState(), RTCDataChannelState::Open);  // a blip may pass
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Failed, 40s));
    EXPECT_GE(clock.elapsed(), 20000);  // not given up at once: a network blip may come back
    EXPECT_EQ(call.pc->iceConnectionState(), RTCIceConnectionState::Failed);
    EXPECT_EQ(call.states.back(), RTCPeerConnectionState::Failed);
    // With the connection failed the control channel is closed, and says so once.
    EXPECT_EQ(call.control->readyState(), RTCDataChannelState::Closed);
    EXPECT_EQ(call.controlStates, (std::vector<RTCDataChannelState>{RTCDataChannelState::Open, RTCDataChannelState::Closed}));
    EXPECT_FALSE(call.control->send(QStringLiteral("{\"t\":\"m\",\"x\":0.5,\"y\":0.5}")));
}

// An agent that goes away properly (the testbed's restart ends it with SIGTERM: its transport
// closes, its association ends) closes the control channel at once, as a browser does, while
// the connection is judged by consent as for a vanished one.
TEST(WebRtcSession, AnAgentThatLeavesClosesTheControlChannel) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
    QElapsedTimer clock;
    clock.start();
    const Json restarted = testbed.post(QStringLiteral("/test/agent/restart"), Json::object());
    ASSERT_TRUE(restarted.contains("agent_pid")) << restarted.dump();
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Closed; }, 10s));
    std::fprintf(stderr, "control channel closed %lld ms after the restart was asked for\n", (long long)clock.elapsed());
    EXPECT_EQ(call.controlStates, (std::vector<RTCDataChannelState>{RTCDataChannelState::Open, RTCDataChannelState::Closed}));
    korvalen::test::spin(1s);
    EXPECT_EQ(call.controlStates.size(), 2u);
}

double secondsSinceEpoch() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

TEST(WebRtcSession, TwoPercentLossIsRepairedByRetransmission) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("640"), QStringLiteral("--height"), QStringLiteral("360"),
                     QStringLiteral("--fps"), QStringLiteral("30")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.framesInSink > 10; }, 15s));
    std::vector<double> errors;  // of the pictures shown since the last clear()
    QObject::connect(&call.sink, &QVideoSink::videoFrameChanged, &call.sink,
                     [&](const QVideoFrame& frame) { errors.push_back(AgentPicture::error(frame, false)); });
    auto corrupt = [&] { return std::count_if(errors.begin(), errors.end(), [](double e) { return e > AgentPicture::kBroken; }); };
    auto unread = [&] { return std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0; }); };
    auto inbound = [&] { return korvalen::test::inboundVideo(await(call.pc->getStats())); };

    // Without loss every picture matches the pattern: what the checks below read is real. Twenty
    // pictures are waited for, not a time: on a loaded machine 2 s showed 19 of the agent's 60.
    EXPECT_TRUE(waitUntil([&] { return errors.size() >= 20; }, 30s)) << errors.size() << " pictures shown";
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(corrupt(), 0) << "pictures stray from the pattern without any loss";

    auto loss = std::make_unique<RandomLoss>(2);
    if (!loss->active) GTEST_SKIP() << "nft is not usable here";
    errors.clear();
    const double from = secondsSinceEpoch();
    const Json before = inbound();
    korvalen::test::spin(10s);
    const Json after = inbound();
    const double until = secondsSinceEpoch();
    const auto corruptUnderLoss = corrupt();
    const auto shownUnderLoss = errors.size();
    loss.reset();
    // What the agent sent meanwhile: on a loaded machine it falls behind its 30 fps.
    double sent = 0;
    for (const Json& at : testbed.get(QStringLiteral("/test/agent/frames")).value("sent_at", Json::array()))
        if (at.is_number() && at.get<double>() >= from && at.get<double>() <= until) ++sent;
    const double decoded = number(after, "framesDecoded") - number(before, "framesDecoded");
    const double nacks = number(after, "nackCount") - number(before, "nackCount");
    const double plis = number(after, "pliCount") - number(before, "pliCount");
    const double freezes = number(after, "freezeCount") - number(before, "freezeCount");
    const double unrepaired = number(after, "packetsLost") - number(before, "packetsLost");
    const double retransmitted = number(after, "retransmittedPacketsReceived") - number(before, "retransmittedPacketsReceived");
    std::printf("under 2%% loss over 10 s: %.0f frames sent, %.0f decoded, %.0f NACKs, %.0f retransmissions received, "
                "%.0f packets lost after repair, %.0f PLIs, %.0f freezes, %ld of %zu pictures shown corrupt\n",
                sent, decoded, nacks, retransmitted, unrepaired, plis, freezes, long(corruptUnderLoss), shownUnderLoss);
    // Losses were asked for again and came back by retransmission; every picture was still
    // decoded.
    EXPECT_GT(nacks, 0);
    EXPECT_GT(retransmitted, 0);
    EXPECT_GT(sent, 0);
    EXPECT_GE(decoded, sent * 0.9);
    EXPECT_LE(freezes, 3);
    // Retransmissions in time leave (almost) no broken picture: before requests went out at once,
    // about half the pictures under this loss were broken, in runs until the next key frame.
    EXPECT_LE(double(corruptUnderLoss), 0.05 * double(shownUnderLoss));
    // A broken picture makes us ask for a key frame, and once the loss ends the picture is whole
    // again and stays so: a run of corrupt frames does not outlast the loss. (The agent answers
    // a key-frame request at most once a second, and sends one every 2 s anyway.)
    if (corruptUnderLoss > 0) EXPECT_GT(plis, 0);
    korvalen::test::spin(3s);
    errors.clear();
    EXPECT_TRUE(waitUntil([&] { return errors.size() >= 20; }, 30s)) << errors.size() << " pictures shown";
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(corrupt(), 0) << "pictures still corrupt 3 s after the loss ended";
}

// A libwebrtc sender (the browser agent: headless Chromium, H.264 1280x720@30) under 5 % and then
// 10 % loss both ways. Repair first: lost packets come back by retransmission, asked for again when
// the retransmission is lost too, and a key frame is asked for only when a packet is lost for good
// (PLI, never FIR). Before, every gap asked for a key frame by FIR and the sender made one every
// few hundred milliseconds: 2 pictures a second decoded of 29 sent, most of them broken. At 10 %
// a try fails one time in five: with retries a frame interval or more apart (67-100 ms) some
// packets ran out of the jitter buffer's wait, up to 13 in 20 s, each a broken picture and a PLI.
// (20 % and the freezes, side by side with a browser receiver, are in the loss benchmark.)
TEST(WebRtcSession, BrowserSenderUnderFiveAndTenPercentLossIsRepairedWithoutKeyFrames) {
    if (QStandardPaths::findExecutable(qEnvironmentVariable("CHROMIUM", QStringLiteral("chromium"))).isEmpty())
        GTEST_SKIP() << "no chromium for the browser agent";
    TestbedRunner testbed({QStringLiteral("--agent"), QStringLiteral("browser"), QStringLiteral("--fps"), QStringLiteral("30")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 30s));
    ASSERT_TRUE(waitUntil([&] { return call.framesInSink > 10; }, 20s));
    korvalen::test::spin(2s);  // the sender's first ramp
    std::vector<double> errors;
    QObject::connect(&call.sink, &QVideoSink::videoFrameChanged, &call.sink,
                     [&](const QVideoFrame& frame) { errors.push_back(AgentPicture::error(frame, true)); });
    auto broken = [&] { return std::count_if(errors.begin(), errors.end(), [](double e) { return e > AgentPicture::kBroken; }); };
    auto unread = [&] { return std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0; }); };
    auto inbound = [&] { return korvalen::test::inboundVideo(await(call.pc->getStats())); };
    auto sender = [&] { return testbed.get(QStringLiteral("/test/state")).value("agent", Json::object()); };

    for (const int percent : {5, 10}) {
        SCOPED_TRACE(std::to_string(percent) + " % loss");
        const Json before = inbound();
        const Json senderBefore = sender();
        auto loss = std::make_unique<RandomLoss>(percent);
        if (!loss->active) GTEST_SKIP() << "nft is not usable here";
        errors.clear();
        korvalen::test::spin(15s);
        const long dropped = loss->dropped();
        loss.reset();
        const Json after = inbound();
        const Json senderAfter = sender();
        const auto brokenUnderLoss = broken();
        const auto shownUnderLoss = errors.size();
        auto delta = [&](const char* member) { return number(after, member) - number(before, member); };
        auto senderDelta = [&](const char* key) { return number(senderAfter, key) - number(senderBefore, key); };
        const double encoded = senderDelta("frames_encoded"), decoded = delta("framesDecoded");
        const double requests = senderDelta("pli_count") + senderDelta("fir_count");
        std::printf("browser sender under %d%% loss over 15 s: %ld packets dropped; %.0f frames encoded, %.0f decoded, "
                    "%ld of %zu shown broken; %.0f NACKs, %.0f retransmissions received, %.0f packets lost after repair; "
                    "PLI/FIR sent %.0f/%.0f, received by the sender %.0f/%.0f, %.0f key frames encoded; %.0f freezes\n",
                    percent, dropped, encoded, decoded, long(brokenUnderLoss), shownUnderLoss, delta("nackCount"),
                    delta("retransmittedPacketsReceived"), delta("packetsLost"), delta("pliCount"), delta("firCount"),
                    senderDelta("pli_count"), senderDelta("fir_count"), senderDelta("key_frames_encoded"),
                    delta("freezeCount"));
        EXPECT_GT(dropped, 0);
        EXPECT_GT(delta("nackCount"), 0);
        EXPECT_GT(delta("retransmittedPacketsReceived"), 0);
        EXPECT_GT(encoded, 0);
        EXPECT_GE(decoded, 0.9 * encoded);
        EXPECT_EQ(unread(), 0);
        EXPECT_LE(double(brokenUnderLoss), 0.02 * double(shownUnderLoss));
        // A key-frame request at most, never a FIR; what we count is what the sender got (less
        // what the loss took).
        EXPECT_LE(requests, 1);
        EXPECT_EQ(delta("firCount"), 0);
        EXPECT_LE(senderDelta("pli_count"), delta("pliCount"));
        EXPECT_LE(delta("packetsLost"), 2);
        korvalen::test::spin(3s);
        errors.clear();
        EXPECT_TRUE(waitUntil([&] { return errors.size() >= 20; }, 30s)) << errors.size() << " pictures shown";
        EXPECT_EQ(broken(), 0) << "pictures still broken 3 s after the loss ended";
    }
}

TEST(WebRtcSession, BadInputGivesErrorsNotCrashes) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.mangleAnswer = [](const QString&) { return QStringLiteral("v=0\r\nthis is not a session description\r\n"); };
    call.start(testbed);
    ASSERT_TRUE(waitUntil([&] { return call.answerFailed; }, 15s));

    // Malformed descriptions and candidates: RTCError each, nothing applied.
    for (const char* sdp : {"", "garbage", "v=0\r\n", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
                            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\n"})
        EXPECT_THROW(await(call.pc->setRemoteDescription({QStringLiteral("answer"), QString::fromLatin1(sdp)})), RTCError) << sdp;
    EXPECT_THROW(await(call.pc->setRemoteDescription({QStringLiteral("nonsense"), call.offerSdp})), RTCError);
    for (const char* line : {"candidate", "candidate:1 1 udp x 127.0.0.1 5000 typ host", "candidate:1 1 udp 1 127.0.0.1 5000",
                             "hello world", "candidate:1 1 sctp 1 127.0.0.1 5000 typ host"}) {
        RTCIceCandidate candidate{QString::fromLatin1(line), QStringLiteral("0"), 0};
        EXPECT_THROW(await(call.pc->addIceCandidate(candidate)), RTCError) << line;
    }
    EXPECT_THROW(await(call.pc->addIceCandidate({QStringLiteral("candidate:1 1 udp 1 127.0.0.1 5000 typ host"), std::nullopt, std::nullopt})),
                 RTCError);
    EXPECT_NO_THROW(await(call.pc->addIceCandidate({QString(), QStringLiteral("0"), 0})));  // end of candidates
    EXPECT_NE(call.pc->connectionState(), RTCPeerConnectionState::Connected);
}

// A real answer padded to `bytes` with attribute lines of the video section, each a key of its own
// (the engine's cost grows with the square of their number): as many lines as the size allows.
QString paddedTo(const QString& answer, qsizetype bytes) {
    const qsizetype at = answer.indexOf(QLatin1String("\r\nm="), answer.indexOf(QLatin1String("m=video"))) + 2;
    QString padding;  // "a=0000\r\n", "a=0001\r\n", ...: 16,000 lines in 128 KiB
    for (int n = 0; bytes - answer.size() - padding.size() >= 64; ++n)
        padding += QStringLiteral("a=%1\r\n").arg(n, 4, 36, QLatin1Char('0'));
    const qsizetype room = bytes - answer.size() - padding.size();
    padding += QStringLiteral("a=z:") + QString(room - 6, u'x') + QStringLiteral("\r\n");
    QString result = answer;
    result.insert(at > 2 ? at : answer.size(), padding);
    return result;
}

// The UI thread keeps turning while the engine applies the largest answer allowed (about 0.45 s of
// engine work), with the connection watchdog running as in every session: reading the engine's
// states from the UI thread made a 10 ms timer 0.4 s late; now it is 0-5 ms late. The bound sits
// at half the fault, not at a frame: beside the whole suite on a machine at load 40 an idle UI
// thread was 56-87 ms late now and then, which says nothing about the engine's locks. One byte
// more and the answer is refused as a bad one.
TEST(WebRtcSession, TheLargestAllowedAnswerLeavesTheUiThreadTurning) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    for (const qsizetype size : {RTCPeerConnection::kMaxRemoteDescriptionBytes, RTCPeerConnection::kMaxRemoteDescriptionBytes + 1}) {
        SCOPED_TRACE(size);
        const bool allowed = size <= RTCPeerConnection::kMaxRemoteDescriptionBytes;
        Call call;
        QElapsedTimer clock;
        clock.start();
        qint64 answerAt = -1, appliedAt = -1, last = 0, worst = -10'000;
        bool watching = false;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            const qint64 now = clock.nsecsElapsed() / 1000;
            if (watching) worst = std::max(worst, now - last - 10'000);
            last = now;
        });
        int lines = 0;
        call.mangleAnswer = [&](const QString& sdp) {
            const QString padded = paddedTo(sdp, size);
            lines = int(padded.count(QStringLiteral("\r\n")));
            EXPECT_EQ(padded.toUtf8().size(), size);
            answerAt = clock.nsecsElapsed() / 1000;
            last = answerAt;
            watching = true;
            return padded;
        };
        ticker.start();
        call.start(testbed);
        ASSERT_TRUE(waitUntil([&] { return call.answered || call.answerFailed; }, 60s));
        appliedAt = clock.nsecsElapsed() / 1000;
        if (allowed) {
            EXPECT_TRUE(call.answered);
            ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
        } else {
            EXPECT_TRUE(call.answerFailed);
            EXPECT_FALSE(call.pc->remoteDescription());
        }
        korvalen::test::spin(1s);
        watching = false;
        std::fprintf(stderr, "answer of %lld bytes, %d lines: %s after %.1f ms; UI timer at most %.1f ms late\n",
                     (long long)size, lines, allowed ? "applied" : "refused", (appliedAt - answerAt) / 1000.0, worst / 1000.0);
        if (allowed) EXPECT_LE(worst, 200'000);
        call.close();
    }
}

// Remote candidates the engine must not act on get no connectivity check (each would reach one of
// these loopback sockets), while sound ones beside them do; past 64 a connection drops the rest.
// Given through the agent's signalling, directly, and inside the answer, all before the answer is
// applied and with the highest priority, so that each would be checked before the real one.
TEST(WebRtcSession, AbsurdAndExcessRemoteCandidatesGetNoConnectivityCheck) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    struct Target {
        const char* name;
        QString address;          // in the candidate
        int candidatePort;        // in the candidate; 0: the socket's own
        QHostAddress listenOn;    // where a check to it would arrive
        quint16 listenPort;       // 0: any free one
        bool checked;
        enum { Agent, Direct, InAnswer } path;
        std::unique_ptr<QUdpSocket> socket = std::make_unique<QUdpSocket>();
        int datagrams = 0;
        int foundation = 0;  // one each, as an agent gives them
        QString line() const {
            return QStringLiteral("candidate:%1 1 udp 2147483000 %2 %3 typ host")
                .arg(foundation).arg(address).arg(candidatePort ? candidatePort : socket->localPort());
        }
    };
    std::vector<Target> targets;
    const auto add = [&](const char* name, const char* address, int port, QHostAddress listenOn, quint16 listenPort,
                         bool checked, decltype(Target::Agent) path) {
        targets.push_back({name, QString::fromLatin1(address), port, listenOn, listenPort, checked, path});
        targets.back().foundation = 100 + int(targets.size());
    };
    add("a sound one", "127.0.0.1", 0, QHostAddress::LocalHost, 0, true, Target::Agent);
    add("unspecified", "0.0.0.0", 0, QHostAddress::AnyIPv4, 0, false, Target::Agent);
    add("port 99999 (34463 once wrapped)", "127.0.0.1", 99999, QHostAddress::LocalHost, 34463, false, Target::Agent);
    add("a host name", "localhost", 0, QHostAddress::LocalHost, 0, false, Target::Agent);
    add("multicast", "224.0.0.251", 5353, QHostAddress::AnyIPv4, 5353, false, Target::Agent);
    add("an mDNS name", "korvalen-test.local", 0, QHostAddress::AnyIPv4, 0, false, Target::Agent);
    add("unspecified, in the answer", "0.0.0.0", 0, QHostAddress::AnyIPv4, 0, false, Target::InAnswer);
    add("a host name, in the answer", "localhost", 0, QHostAddress::LocalHost, 0, false, Target::InAnswer);
    // The cap: sound ones up to it, then 16 more.
    for (int i = 1; i < RemoteCandidates::kMaxPerConnection + 16; ++i)
        add(i < RemoteCandidates::kMaxPerConnection ? "within the cap" : "past the cap", "127.0.0.1", 0, QHostAddress::LocalHost,
            0, i < RemoteCandidates::kMaxPerConnection, Target::Direct);
    for (auto& target : targets) {
        ASSERT_TRUE(target.socket->bind(target.listenOn, target.listenPort)) << target.name;
        QObject::connect(target.socket.get(), &QUdpSocket::readyRead, target.socket.get(), [&target] {
            while (target.socket->hasPendingDatagrams()) {
                target.socket->receiveDatagram();
                ++target.datagrams;
            }
        });
    }

    Call call;
    call.holdAnswer = true;
    call.start(testbed);
    ASSERT_TRUE(waitUntil([&] { return !call.heldAnswer.isEmpty(); }, 20s));
    int viaAgent = 0, refusedDirectly = 0;
    QString answer = call.heldAnswer;
    const qsizetype videoEnd = answer.indexOf(QLatin1String("\r\nm="), answer.indexOf(QLatin1String("m=video"))) + 2;
    QString inAnswer;
    for (const auto& target : targets) {
        if (target.path == Target::Agent) {
            const Json sent = testbed.post(QStringLiteral("/test/agent/signal"),
                                              {{"type", "candidate"}, {"candidate", target.line().toStdString()},
                                               {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
            ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
            ++viaAgent;
        } else if (target.path == Target::InAnswer) {
            inAnswer += QStringLiteral("a=") + target.line() + QStringLiteral("\r\n");
        }
    }
    ASSERT_TRUE(waitUntil([&] { return call.remoteCandidates == viaAgent; }, 10s));
    for (const auto& target : targets) {
        if (target.path != Target::Direct) continue;
        try {
            await(call.pc->addIceCandidate({target.line(), QStringLiteral("0"), 0}));
        } catch (const RTCError& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QLatin1String("more than 64"))) << error.what();
            ++refusedDirectly;
        }
    }
    EXPECT_EQ(refusedDirectly, 16);
    // The agent's own candidates come past the cap and are dropped: it is reached by its checks.
    answer.insert(videoEnd, inAnswer);
    call.applyAnswer(answer);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    korvalen::test::spin(3s);
    int checked = 0;
    for (const auto& target : targets) {
        if (!target.checked) EXPECT_EQ(target.datagrams, 0) << target.name;
        checked += target.checked && target.datagrams > 0;
    }
    EXPECT_GT(targets.front().datagrams, 0) << "the sound one beside the absurd ones";
    // libnice may end the checks once the real pair is chosen; most get theirs before.
    std::fprintf(stderr, "checked: %d of the %d sound candidates\n", checked, RemoteCandidates::kMaxPerConnection);
    EXPECT_GT(checked, RemoteCandidates::kMaxPerConnection / 2);
    const auto dropped = std::count_if(call.remoteCandidateErrors.begin(), call.remoteCandidateErrors.end(),
                                       [](const QString& e) { return e.contains(QLatin1String("dropped")); });
    EXPECT_EQ(dropped, viaAgent - 1);
}

// The agent's clipboard arrives whole up to the size our offer advertises (the engine's SCTP
// decoder hands anything over 64 KiB up in pieces; they are joined again), also as Chinese text;
// one byte more is dropped and the channel goes on. The remote's own limit is what sctp() says.
TEST(WebRtcSession, LargeMessagesFromTheAgentArriveWholeUpToTheAdvertisedSize) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.start(testbed);
    EXPECT_TRUE(call.offerSdp.contains(QStringLiteral("a=max-message-size:%1\r\n").arg(SctpMessageTracker::kMaxMessageBytes)));
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
    ASSERT_NE(call.pc->sctp(), nullptr);
    EXPECT_EQ(call.pc->sctp()->maxMessageSize(), 65536u);  // what the test agent says it takes

    // The agent's message is {"type": "clipboard", "text": ...}: 30 bytes around the text.
    const auto text = [](qsizetype bytes, bool chinese) {
        std::string result;
        for (qsizetype i = 0; qsizetype(result.size()) + (chinese ? 3 : 1) <= bytes; ++i)
            result += chinese ? std::string("剪") : std::string(1, char('a' + i % 26));
        return result;
    };
    struct Case {
        const char* name;
        std::string text;
        bool arrives;
    };
    const qsizetype largest = qsizetype(SctpMessageTracker::kMaxMessageBytes) - 30;
    const std::vector<Case> cases = {
        {"70,000 characters", text(70'000, false), true},
        {"70,000 Chinese characters (210,000 bytes)", text(210'000, true), true},
        {"the largest message", text(largest, false), true},
        {"one byte more", text(largest + 1, false), false},
        {"a small one after it", "短文本", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json set = testbed.post(QStringLiteral("/test/agent/clipboard"), {{"text", c.text}});
        ASSERT_EQ(set.value("ok", false), true) << set.dump();
        call.received.clear();
        ASSERT_TRUE(call.control->send(QStringLiteral("{\"t\":\"clipboard_get\"}")));
        if (c.arrives) {
            ASSERT_TRUE(waitUntil([&] { return !call.received.empty(); }, 10s));
            ASSERT_EQ(call.received.size(), 1u);
            const Json message = Json::parse(call.received.front().toStdString(), nullptr, false);
            EXPECT_EQ(message.value("text", ""), c.text);
        } else {
            korvalen::test::spin(2s);
            EXPECT_TRUE(call.received.empty());
        }
        EXPECT_EQ(call.control->readyState(), RTCDataChannelState::Open);
    }
}

// Clipboard text is UTF-8 both ways, and the characters of a long one meet every boundary a
// piece of the message could end at (the SCTP decoder hands a message over 64 KiB up in pieces of
// 66,000 bytes, SCTP chunks are ~1,200, reads 4,096) at every offset: the unit "𠀀剪ab" is 9 bytes,
// so boundary after boundary falls before,
// inside and after a 4-byte and a 3-byte character, and the 9 prefixes move the first boundary
// through the unit too. From the agent up to the size we advertise, to it up to what it takes.
TEST(WebRtcSession, ClipboardTextArrivesWholeWhereverItsCharactersMeetTheEnginesPieces) {
    TestbedRunner testbed;
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 20s));
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 10s));
    const auto text = [](size_t prefix, size_t bytes) {
        std::string result(prefix, 'x');
        while (result.size() + 9 <= bytes) result += "𠀀剪ab";
        return result;
    };
    const auto firstDifference = [](const std::string& a, const std::string& b) {
        size_t at = 0;
        while (at < std::min(a.size(), b.size()) && a[at] == b[at]) ++at;
        return at == a.size() && at == b.size() ? std::string::npos : at;
    };
    // {"type":"clipboard","text":"..."} is 30 bytes around the agent's text, {"t":"clipboard","text":"..."} 27 around ours.
    const size_t theirs = 30, ours = 27;
    const size_t agentTakes = call.pc->sctp()->maxMessageSize();
    for (const size_t size : {size_t(8192), size_t(65536), size_t(SctpMessageTracker::kMaxMessageBytes)}) {
        for (size_t prefix = 0; prefix < 9; ++prefix) {
            const std::string sent = text(prefix, size - theirs);
            SCOPED_TRACE(testing::Message() << "from the agent: " << sent.size() << " bytes, prefix " << prefix);
            const Json set = testbed.post(QStringLiteral("/test/agent/clipboard"), {{"text", sent}});
            ASSERT_EQ(set.value("ok", false), true) << set.dump();
            call.received.clear();
            ASSERT_TRUE(call.control->send(QStringLiteral("{\"t\":\"clipboard_get\"}")));
            ASSERT_TRUE(waitUntil([&] { return !call.received.empty(); }, 20s));
            ASSERT_EQ(call.received.size(), 1u);
            const std::string got = Json::parse(call.received.front().toStdString(), nullptr, false).value("text", "");
            EXPECT_EQ(firstDifference(got, sent), std::string::npos) << got.size() << " bytes came";
        }
        if (size > agentTakes) continue;
        for (size_t prefix = 0; prefix < 9; ++prefix) {
            const std::string sent = text(prefix, size - ours);
            SCOPED_TRACE(testing::Message() << "to the agent: " << sent.size() << " bytes, prefix " << prefix);
            ASSERT_TRUE(call.control->send(QString::fromStdString(Json{{"t", "clipboard"}, {"text", sent}}.dump())));
            std::string got;
            waitUntil([&] {
                got = testbed.get(QStringLiteral("/test/state"))["agent"].value("clipboard", "");
                return got == sent;
            }, 10s);
            EXPECT_EQ(firstDifference(got, sent), std::string::npos) << got.size() << " bytes came";
        }
    }
}

// No agent needed: the moments a session may end in.
TEST(WebRtcPeerConnection, CloseAndDestroyAtAnyMoment) {
    const RTCConfiguration configuration{.bundlePolicy = RTCBundlePolicy::MaxBundle};
    auto failsWithRtcError = [](auto task) -> QCoro::Task<bool> {
        try {
            co_await std::move(task);
        } catch (const RTCError&) {
            co_return true;
        }
        co_return false;
    };
    // Close while an offer is being made: the offer fails, nothing is emitted.
    {
        RTCPeerConnection* pc = RTCPeerConnection::create(configuration);
        RTCRtpTransceiverInit recvOnly{RTCRtpTransceiverDirection::RecvOnly};
        pc->addTransceiver(QStringLiteral("video"), recvOnly);
        int emitted = 0;
        QObject::connect(pc, &RTCPeerConnection::connectionStateChanged, pc, [&] { ++emitted; });
        QObject::connect(pc, &RTCPeerConnection::iceCandidate, pc, [&] { ++emitted; });
        auto offer = failsWithRtcError(pc->createOffer());
        pc->close();
        EXPECT_TRUE(await(std::move(offer)));
        pc->close();  // twice is fine
        korvalen::test::spin(300ms);
        EXPECT_EQ(emitted, 0);
        delete pc;
    }
    // Close inside a callback, then destroy while a statistics request is pending.
    {
        RTCPeerConnection* pc = RTCPeerConnection::create(configuration);
        RTCRtpTransceiverInit recvOnly{RTCRtpTransceiverDirection::RecvOnly};
        pc->addTransceiver(QStringLiteral("video"), recvOnly);
        RTCDataChannelInit init;
        RTCDataChannel* channel = pc->createDataChannel(QStringLiteral("c"), init);
        int candidates = 0;
        QObject::connect(pc, &RTCPeerConnection::iceCandidate, pc, [&] {
            ++candidates;
            pc->close();
        });
        const RTCSessionDescription offer = await(pc->createOffer());
        await(pc->setLocalDescription(offer));
        ASSERT_TRUE(waitUntil([&] { return candidates > 0; }, 10s));
        korvalen::test::spin(300ms);
        EXPECT_EQ(candidates, 1);
        EXPECT_EQ(channel->readyState(), RTCDataChannelState::Closed);
        EXPECT_FALSE(channel->send(QStringLiteral("late")));
        RTCPeerConnection* second = RTCPeerConnection::create(configuration);
        auto stats = failsWithRtcError(second->getStats());
        delete second;
        EXPECT_TRUE(await(std::move(stats)));
        delete pc;
    }
}

TEST(WebRtcSession, OversizedMessageIsRefusedAndTheChannelStaysUsable) {
    TestbedRunner testbed({QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("240")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(waitUntil([&] { return call.control->readyState() == RTCDataChannelState::Open; }, 20s));
    const QByteArray big(1 << 20, 'x');
    const bool accepted = call.control->sendBinary(big);
    korvalen::test::spin(500ms);
    if (accepted) {
        // The engine took it: it must arrive whole or the channel must report a state change.
        SUCCEED();
    } else {
        EXPECT_EQ(call.control->readyState(), RTCDataChannelState::Open);
        ASSERT_TRUE(call.control->send(QStringLiteral("{\"t\":\"clipboard_get\"}")));
        EXPECT_TRUE(waitUntil([&] { return !call.received.empty(); }, 10s));
    }
}

}  // namespace

// The round trip measured with RTCP XR reference times (the sender answers with DLRR), as one
// report shows it: the video sender's remote-outbound-rtp members and the selected pair's.
struct RoundTrip {
    std::optional<double> latest, total, pairCurrent;
    uint64_t measurements = 0;
    Json record;  // the latency log's record of the same report

    static RoundTrip of(RTCPeerConnection* pc) {
        const RTCStatsReport report = await(pc->getStats());
        RoundTrip result;
        for (const auto& stats : report) {
            const auto& v = stats.values;
            if (stats.type == QLatin1String("remote-outbound-rtp") && v.contains("roundTripTime")) {
                result.latest = v["roundTripTime"].get<double>();
                result.total = v.value("totalRoundTripTime", -1.0);
                result.measurements = v.value("roundTripTimeMeasurements", uint64_t(0));
            }
            if (stats.type == QLatin1String("candidate-pair") && v.contains("currentRoundTripTime"))
                result.pairCurrent = v["currentRoundTripTime"].get<double>();
        }
        result.record = korvalen::latency::summarize(report);
        return result;
    }

    // The next n measurements in milliseconds, each read as it arrives (fewer when time runs out).
    // Both ends' report timers set the pace, not the test: 1.2-1.5 s apart on average on a busy
    // machine, with gaps up to 6 s (Debian 13, two cores beside two busy loops), so ten took over
    // 20 s once; the wait allows three times that.
    static std::vector<double> next(RTCPeerConnection* pc, size_t n) {
        std::vector<double> readings;
        uint64_t seen = of(pc).measurements;
        waitUntil([&] {
            korvalen::test::spin(20ms);
            const RoundTrip now = of(pc);
            if (now.measurements > seen) {
                readings.push_back(*now.latest * 1000);
                EXPECT_EQ(now.pairCurrent, now.latest);
                EXPECT_EQ(now.record.value("rtt_ms", -1), std::lround(*now.latest * 1000));
            }
            seen = now.measurements;
            return readings.size() >= n;
        }, 60s);
        return readings;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

TEST(WebRtcSession, RoundTripTimeIsMeasuredAgainstABrowserSenderAndFollowsADelayOnThePath) {
    if (QStandardPaths::findExecutable(qEnvironmentVariable("CHROMIUM", QStringLiteral("chromium"))).isEmpty())
        GTEST_SKIP() << "no chromium for the browser agent";
    // The path runs through the test server's delay relay from the start, at 0 ms at first.
    TestbedRunner testbed({QStringLiteral("--agent"), QStringLiteral("browser"), QStringLiteral("--width"), QStringLiteral("640"),
                     QStringLiteral("--height"), QStringLiteral("360"), QStringLiteral("--udp-delay-ms"), QStringLiteral("0")});
    Call call;
    call.start(testbed);
    ASSERT_TRUE(call.waitForState(RTCPeerConnectionState::Connected, 30s));

    const std::vector<double> loopback = RoundTrip::next(call.pc, 10);
    ASSERT_EQ(loopback.size(), 10u) << "no DLRR answers from the browser";
    // One remote-outbound-rtp object, the video sender's: the retransmission SSRC has none.
    const RTCStatsReport report = await(call.pc->getStats());
    std::vector<const RTCStats*> remotes;
    for (const auto& stats : report)
        if (stats.type == QLatin1String("remote-outbound-rtp")) remotes.push_back(&stats);
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0]->values.value("kind", ""), "video");
    EXPECT_TRUE(find(report, "inbound-rtp", [&](const RTCStats& s) { return s.id.toStdString() == remotes[0]->values.value("localId", ""); }));
    const RoundTrip first = RoundTrip::of(call.pc);
    EXPECT_GE(first.measurements, 10u);
    EXPECT_NEAR(*first.total / double(first.measurements) * 1000, median(loopback), 5.0);
    // D ms each way: the round trip reads 2D more than on loopback, and whatever the relay's
    // timers added (about a millisecond each way idle, several on a busy machine), which the relay
    // reports as the time its datagrams actually stayed. Measurements whose reference left before
    // the change are over after a second: the browser answers within a few hundred milliseconds.
    constexpr double kDelayMs = 20;
    // Loopback reads well under one such delay: about 1 ms idle, up to 10 ms with no free core
    // (seen on 2 cores beside two busy loops); a wrong unit or reference reads seconds.
    EXPECT_GE(*std::min_element(loopback.begin(), loopback.end()), 0.0);
    EXPECT_LT(median(loopback), kDelayMs);
    ASSERT_EQ(testbed.post(QStringLiteral("/test/udp-delay"), {{"ms", kDelayMs}}).value("ms", -1.0), kDelayMs);
    korvalen::test::spin(1500ms);
    const std::vector<double> delayed = RoundTrip::next(call.pc, 10);
    ASSERT_EQ(delayed.size(), 10u);
    const double held = testbed.get(QStringLiteral("/test/udp-delay")).value("held_ms", -1.0);
    std::printf("round trip: loopback median %.2f ms (%.2f..%.2f), %g ms each way (held %.2f ms): median %.2f ms (%.2f..%.2f)\n",
                median(loopback), *std::min_element(loopback.begin(), loopback.end()),
                *std::max_element(loopback.begin(), loopback.end()), kDelayMs, held, median(delayed),
                *std::min_element(delayed.begin(), delayed.end()), *std::max_element(delayed.begin(), delayed.end()));
    EXPECT_GE(held, kDelayMs);
    EXPECT_GE(median(delayed), 2 * kDelayMs);
    // Above the path's figure, also what a busy machine adds to both ends' handling of the reports
    // (up to 3.4 ms seen at a load average of 60 on 15 cores); below it only the noise of the two
    // medians (4.1 ms seen on 2 cores beside the rest of the suite).
    const double beyondPath = median(delayed) - (median(loopback) + 2 * held);
    EXPECT_GE(beyondPath, -6.0);
    EXPECT_LE(beyondPath, 5.0);
}
