// The control channel messages as written on the wire, the presets, and the receive rule.
#include "input/pointer_mapping.h"
#include "models/quality_preset.h"
#include "services/control_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace korvalen;

namespace {
std::string text(const Json& message) { return ControlMessages::encode(message).toStdString(); }
}  // namespace

TEST(ControlMessages, ExactWireTexts) {
    using M = ControlMessages;
    const KeyModifierState ctrlShift{true, true, false, false};
    const KeyModifierState altMeta{false, false, true, true};
    struct Case { Json message; const char* expected; };
    const Case cases[] = {
        {M::move(0.41234, 0.5), R"({"t":"m","x":0.41234,"y":0.5})"},
        {M::move(0.0, 1.0), R"({"t":"m","x":0.0,"y":1.0})"},
        {M::button(0, true), R"({"t":"b","b":0,"down":true})"},
        {M::button(2, false), R"({"t":"b","b":2,"down":false})"},
        {M::key("KeyA", "A", true, false, ctrlShift),
         R"({"t":"key","code":"KeyA","key":"A","down":true,"repeat":false,"ctrlKey":true,"shiftKey":true,"altKey":false,"metaKey":false})"},
        {M::key("1", "1", true, true, altMeta),
         R"({"t":"key","code":"1","key":"1","down":true,"repeat":true,"ctrlKey":false,"shiftKey":false,"altKey":true,"metaKey":true})"},
        {M::key("Backslash", "\\", false, false, {}),
         R"({"t":"key","code":"Backslash","key":"\\","down":false,"repeat":false,"ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
        {M::keyRelease("ControlLeft"), R"({"t":"key","code":"ControlLeft","down":false,"repeat":false})"},
        {M::wheel(0, 40), R"({"t":"wheel","dx":0.0,"dy":40.0})"},
        {M::wheel(-3, 12), R"({"t":"wheel","dx":-3.0,"dy":12.0})"},
        {M::wheel(0.5, -7.25), R"({"t":"wheel","dx":0.5,"dy":-7.25})"},
        {M::clipboard(QString::fromUtf8("a\nб")), "{\"t\":\"clipboard\",\"text\":\"a\\n\xD0\xB1\"}"},
        {M::clipboard(""), R"({"t":"clipboard","text":""})"},
        {M::clipboard("say \"hi\"\t\\ \x01"), R"({"t":"clipboard","text":"say \"hi\"\t\\ \u0001"})"},
        {M::clipboardGet(), R"({"t":"clipboard_get"})"},
        {M::videoConfig(*findQualityPreset("sharp")),
         R"({"t":"video_config","preset":"sharp","fps":60,"maxWidth":3840,"maxHeight":2160,"bitrate":12000000,"minBitrate":4000000,"maxBitrate":24000000})"},
        {M::videoConfig(*findQualityPreset("balanced")),
         R"({"t":"video_config","preset":"balanced","fps":60,"maxWidth":2560,"maxHeight":1440,"bitrate":8000000,"minBitrate":2500000,"maxBitrate":16000000})"},
        {M::videoConfig(*findQualityPreset("smooth")),
         R"({"t":"video_config","preset":"smooth","fps":30,"maxWidth":1920,"maxHeight":1080,"bitrate":3000000,"minBitrate":1000000,"maxBitrate":6000000})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.message), c.expected);
}

// Every position the pointer can give, k / 100000 for k in 0..100000, is written with the digits
// of its 5-decimal text and no more ("0.01207", never "0.012070000000000001"): trailing zeros
// dropped, "0.0" and "1.0" keep one, and below 1e-4 the exponent form ("3e-05") as every real
// the application writes.
TEST(ControlMessages, EveryPointerPositionInItsShortestForm) {
    constexpr int steps = 100000;
    const auto decimal = [](int k) {
        if (k == 0) return std::string("0.0");
        if (k == steps) return std::string("1.0");
        if (k < 10) return std::to_string(k) + "e-05";
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05d", k);
        std::string fraction(digits);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        return "0." + fraction;
    };
    int wrong = 0;
    for (int k = 0; k <= steps; ++k) {
        // A square picture filling a square view: the position k is the fraction k / 100000.
        const auto point = normalizePoint(QSizeF(steps, steps), steps, steps, QPointF(k, steps - k));
        ASSERT_TRUE(point);
        const std::string expected = R"({"t":"m","x":)" + decimal(k) + R"(,"y":)" + decimal(steps - k) + "}";
        const std::string written = text(ControlMessages::move(point->x(), point->y()));
        if (written != expected && ++wrong <= 5) ADD_FAILURE() << written << " for " << expected;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ControlMessages, TextWithALoneSurrogateStillEncodes) {
    const QString broken = QString("x") + QChar(0xD800);
    const std::string encoded = text(ControlMessages::clipboard(broken));
    EXPECT_EQ(encoded.rfind(R"({"t":"clipboard","text":"x)", 0), 0u) << encoded;
    EXPECT_FALSE(Json::parse(encoded, nullptr, false).is_discarded());
}

TEST(QualityPresets, TheTableInMenuOrder) {
    const auto& presets = qualityPresets();
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[0].key, "sharp");
    EXPECT_EQ(presets[0].label.toUtf8(), "\xE8\xB6\x85\xE6\xB8\x85 \xC2\xB7 \xE5\x8E\x9F\xE7\x94\xBB\xE4\xB8\x8A\xE9\x99\x90");
    EXPECT_EQ(presets[1].key, "balanced");
    EXPECT_EQ(presets[1].label, QString::fromUtf8("清晰 \u00B7 2K 上限"));
    EXPECT_EQ(presets[2].key, "smooth");
    EXPECT_EQ(presets[2].label, QString::fromUtf8("流畅 \u00B7 1080p 上限"));
    EXPECT_EQ(findQualityPreset("smooth"), &presets[2]);
    EXPECT_EQ(findQualityPreset("Sharp"), nullptr);
    EXPECT_EQ(findQualityPreset(""), nullptr);
}

TEST(AgentClipboard, TheReceiveRule) {
    struct Case { QByteArray data; bool binary; std::optional<QString> expected; };
    const Case cases[] = {
        {R"({"type":"clipboard","text":"abc"})", false, "abc"},
        {"{\"type\":\"clipboard\",\"text\":\"a\\n\xD0\xB1\"}", false, QString::fromUtf8("a\nб")},
        {R"({"type":"clipboard","text":""})", false, ""},
        {R"({"text":"x","type":"clipboard","extra":[1]})", false, "x"},
        {R"({"type":"clipboard","text":5})", false, "5"},
        {R"({"type":"clipboard","text":-1.5})", false, "-1.5"},
        {R"({"type":"clipboard","text":true})", false, "true"},
        {R"({"type":"clipboard","text":[1,"x"]})", false, R"([1,"x"])"},
        {R"({"type":"clipboard","text":{"a":null}})", false, R"({"a":null})"},
        {R"({"t":"clipboard","text":"abc"})", false, std::nullopt},
        {R"({"type":"clipboard"})", false, std::nullopt},
        {R"({"type":"clipboard","text":null})", false, std::nullopt},
        {R"({"type":"Clipboard","text":"abc"})", false, std::nullopt},
        {R"({"type":["clipboard"],"text":"abc"})", false, std::nullopt},
        {R"({"type":"bye"})", false, std::nullopt},
        {R"([{"type":"clipboard","text":"abc"}])", false, std::nullopt},
        {R"("clipboard")", false, std::nullopt},
        {R"({"type":"clipboard","text":"abc")", false, std::nullopt},
        {R"({"type":"clipboard","text":"abc"} trailing)", false, std::nullopt},
        {"{\"type\":\"clipboard\",\"text\":\"\xFF\xFE\"}", false, std::nullopt},  // not UTF-8
        {"", false, std::nullopt},
        {R"({"type":"clipboard","text":"abc"})", true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ControlMessages::clipboardTextFromAgentMessage(c.data, c.binary), c.expected)
            << c.data.toStdString() << (c.binary ? " (binary)" : "");
}

TEST(AgentClipboard, DeepNestingIsDroppedWithoutHarm) {
    const int depth = 200000;
    const QByteArray deep = R"({"type":"clipboard","text":)" + QByteArray(depth, '[') +
                            QByteArray(depth, ']') + "}";
    EXPECT_EQ(ControlMessages::clipboardTextFromAgentMessage(deep, false), std::nullopt);
    const QByteArray shallow = R"({"type":"clipboard","text":)" + QByteArray(10, '[') +
                               QByteArray(10, ']') + "}";
    EXPECT_EQ(ControlMessages::clipboardTextFromAgentMessage(shallow, false),
              QString(10, '[') + QString(10, ']'));
}

TEST(AgentClipboard, TheSameObjectOverSignalling) {
    EXPECT_EQ(ControlMessages::clipboardTextFromSignal(Json::parse(R"({"type":"clipboard","text":"abc"})")), "abc");
    EXPECT_EQ(ControlMessages::clipboardTextFromSignal(Json::parse(R"({"type":"clipboard","text":7})")), "7");
    EXPECT_EQ(ControlMessages::clipboardTextFromSignal(Json::parse(R"({"type":"clipboard","text":null})")), std::nullopt);
    EXPECT_EQ(ControlMessages::clipboardTextFromSignal(Json::parse(R"({"type":"answer","sdp":"v=0"})")), std::nullopt);
    EXPECT_EQ(ControlMessages::clipboardTextFromSignal(Json()), std::nullopt);
}
