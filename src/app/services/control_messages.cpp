#include "control_messages.h"

#include "models/json_text.h"

#include <utility>
#include <vector>

namespace korvalen {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// Nesting deeper than this is refused before it is written out, which recurses per level.
constexpr int kMaxDepth = 256;

bool nestingWithin(const Json& value, int limit) {
    std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) continue;
        if (depth > limit) return false;
        for (const Json& child : *item) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

// The text form of a received "text": a string unchanged, anything else as compact JSON
// (5 gives "5", true "true", [1,2] "[1,2]").
std::optional<QString> textForm(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    if (!nestingWithin(value, kMaxDepth)) return std::nullopt;
    return ControlMessages::encode(value);
}

}  // namespace

Json ControlMessages::move(double x, double y) {
    return Json{{"t", "m"}, {"x", x}, {"y", y}};
}

Json ControlMessages::button(int button, bool down) {
    return Json{{"t", "b"}, {"b", button}, {"down", down}};
}

Json ControlMessages::key(const QString& code, const QString& key, bool down, bool repeat,
                          KeyModifierState modifiers) {
    return Json{{"t", "key"},
                {"code", utf8(code)},
                {"key", utf8(key)},
                {"down", down},
                {"repeat", repeat},
                {"ctrlKey", modifiers.ctrl},
                {"shiftKey", modifiers.shift},
                {"altKey", modifiers.alt},
                {"metaKey", modifiers.meta}};
}

Json ControlMessages::keyRelease(const QString& code) {
    return Json{{"t", "key"}, {"code", utf8(code)}, {"down", false}, {"repeat", false}};
}

Json ControlMessages::wheel(double dx, double dy) {
    return Json{{"t", "wheel"}, {"dx", dx}, {"dy", dy}};
}

Json ControlMessages::clipboard(const QString& text) {
    return Json{{"t", "clipboard"}, {"text", utf8(text)}};
}

Json ControlMessages::clipboardGet() { return Json{{"t", "clipboard_get"}}; }

Json ControlMessages::videoConfig(const QualityPreset& preset) {
    return Json{{"t", "video_config"},         {"preset", utf8(preset.key)},
                {"fps", preset.fps},           {"maxWidth", preset.maxWidth},
                {"maxHeight", preset.maxHeight}, {"bitrate", preset.bitrate},
                {"minBitrate", preset.minBitrate}, {"maxBitrate", preset.maxBitrate}};
}

QString ControlMessages::encode(const Json& message) {
    // The log's writer: reals in their shortest form with ".0" on whole ones. The library's own
    // dump gives 127 of the 100,001 pointer positions 17 digits (0.012070000000000001).
    return QString::fromStdString(JsonText::write(message));
}

std::optional<QString> ControlMessages::clipboardTextFromAgentMessage(const QByteArray& data,
                                                                      bool binary) {
    if (binary) return std::nullopt;
    const Json message = Json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return std::nullopt;
    return clipboardTextFromSignal(message);
}

std::optional<QString> ControlMessages::clipboardTextFromSignal(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "clipboard")
        return std::nullopt;
    const auto text = message.find("text");
    if (text == message.end() || text->is_null()) return std::nullopt;
    return textForm(*text);
}

}  // namespace korvalen
