// Replays every stored fuzz input (tests/fuzz/corpus/<target>, tests/fuzz/regressions/<target>)
// through the same entry points the libFuzzer programs use, without libFuzzer: a crash input
// found once stays a test of the normal build.
#include "fuzz/fuzz_targets.h"

#include "models/json_input.h"
#include "services/api_client.h"
#include "services/signaling_client.h"
#include "services/update_service.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <string>

using namespace korvalen;

namespace {

// Replays stored inputs through the run function of each fuzz target, then gives the JSON readers
// text nested far beyond their limit. The files of a folder are taken in name order, so runs are
// repeatable. A folder that does not exist gives an empty list, which lets a target have no
// regressions, while an empty corpus is reported as a failure.
QStringList inputsOf(const QString& folder) {
    QStringList files;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) files << dir.filePath(name);
    return files;
}

// Wraps inner in depth arrays: nested(2, "1") gives [[1]], and nested(2) gives [[]], so the
// brackets are balanced at any depth.
std::string nested(int depth, const std::string& inner = "") {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

}  // namespace

TEST(FuzzReplay, EveryStoredInputOfEveryTarget) {
    const QString root = QStringLiteral(KORVALEN_SOURCE_DIR "/tests/fuzz");
    for (const fuzz::Target& target : fuzz::targets()) {
        const QStringList corpus = inputsOf(root + "/corpus/" + target.name);
        EXPECT_FALSE(corpus.isEmpty()) << "no seed corpus for " << target.name;
        for (const QString& path : corpus + inputsOf(root + "/regressions/" + target.name)) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            const QByteArray data = file.readAll();
            SCOPED_TRACE(path.toStdString());
            // The result is not compared with anything: an input passes when run comes back
            // without a crash, an exception or a recorded failure.
            target.run(reinterpret_cast<const std::uint8_t*>(data.constData()), size_t(data.size()));
        }
    }
}

// Far deeper than a fuzz input can be: a whole 1 MiB answer of brackets.
TEST(FuzzReplay, DeepNestingIsRefusedWithoutRecursion) {
    // 800,000 characters; a parser that calls itself once per level would need 400,000 stack
    // frames.
    const std::string deep = nested(400000);
    EXPECT_FALSE(JsonInput::parse(deep));
    // The limit is inclusive: exactly maxDepth levels still parse.
    EXPECT_TRUE(JsonInput::parse(nested(JsonInput::maxDepth)));

    const auto answer = [](const std::string& body) { return QByteArray::fromStdString(body); };
    try {
        // The pieces join to balanced JSON, so depth is the only thing that can make the decoding
        // fail.
        ApiClient::sessionFromAnswer(200, answer(R"({"ice_servers":[{"urls":)" + deep + "}]}"), "http://h");
        ADD_FAILURE() << "a deep answer gave a session";
    } catch (const ApiException&) {
        ADD_FAILURE() << "a deep answer is a decoder failure, not a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("JSON"), std::string::npos) << error.what();
    }
    try {
        ApiClient::sessionFromAnswer(401, answer(R"({"detail":)" + deep + "}"), "http://h");
        ADD_FAILURE() << "a refusal must throw";
    } catch (const ApiException& refusal) {
        // The detail cannot be decoded, so the message falls back to the status code and the
        // answer still counts as a refusal.
        EXPECT_EQ(refusal.message, "HTTP 401");
    }
    EXPECT_FALSE(SignalingClient::parseFrame(QString::fromStdString(R"({"type":"answer","sdp":)" + deep + "}")));
    EXPECT_FALSE(UpdateService::fromAnswer(200, answer(R"({"update_available":true,"notes":)" + deep + "}"), "http://h"));
    // The same answer with 8 levels is accepted, which shows that the depth caused the result
    // above and not the array in notes.
    EXPECT_TRUE(UpdateService::fromAnswer(200, answer(R"({"update_available":true,"notes":)" + nested(8) + "}"), "http://h"));
}
