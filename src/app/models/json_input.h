#pragma once
// JSON text from outside (server answers, signalling frames): parsed with a bound on nesting.
// Copying, comparing and writing a value recurse once per level, so a small answer such as
// 100 000 opening brackets would otherwise overflow the stack wherever the value goes next.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvalen {

using Json = nlohmann::ordered_json;

class JsonInput {
public:
    static constexpr int maxDepth = 64;

    // The value, or none for text that is not JSON (invalid UTF-8 included) or nests deeper
    // than maxDepth; `error`, when given, receives the reason.
    static std::optional<Json> parse(std::string_view utf8, std::string* error = nullptr);
};

}  // namespace korvalen
