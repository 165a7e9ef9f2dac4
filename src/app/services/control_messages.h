#pragma once
// The JSON messages of the control channel. Client to agent: an object with the type key "t"
// first and the other members in a fixed order. Agent to client: {"type":"clipboard","text":...}.

#include "input/key_label.h"
#include "models/quality_preset.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvalen {

using Json = nlohmann::ordered_json;

class ControlMessages {
public:
    static Json move(double x, double y);               // {"t":"m","x":..,"y":..}
    static Json button(int button, bool down);          // {"t":"b","b":0|1|2,"down":..}
    static Json key(const QString& code, const QString& key, bool down, bool repeat,
                    KeyModifierState modifiers);        // the full form
    static Json keyRelease(const QString& code);        // no "key", no modifier flags
    static Json wheel(double dx, double dy);
    static Json clipboard(const QString& text);
    static Json clipboardGet();
    static Json videoConfig(const QualityPreset& preset);

    // Compact UTF-8 JSON text; integers stay integers, reals in their shortest form keep a
    // fraction (40.0, 0.01207).
    static QString encode(const Json& message);

    // The receive rule of the control channel: the text to put on the local clipboard, or none
    // for a binary message, text that is not JSON or not an object, or anything but a
    // "type":"clipboard" object with a "text" that is present and not null.
    static std::optional<QString> clipboardTextFromAgentMessage(const QByteArray& data, bool binary);

    // The same rule for the object when it arrives as a signalling message.
    static std::optional<QString> clipboardTextFromSignal(const Json& message);
};

}  // namespace korvalen
