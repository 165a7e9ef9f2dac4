/*
 * Parses with a callback that watches the depth, and turns parse errors and excessive nesting into
 * nullopt.
 */
#include "models/json_input.h"

namespace korvalen {

namespace {
struct TooDeep {};
}  // namespace

std::optional<Json> JsonInput::parse(std::string_view utf8, std::string* error) {
    try {
        return Json::parse(utf8.begin(), utf8.end(), [](int depth, Json::parse_event_t, Json&) {
            // Thrown because returning false would merely discard the value and let parsing
            // continue.
            if (depth > maxDepth) throw TooDeep{};
            return true;
        });
    } catch (const Json::exception& failure) {
        if (error) *error = failure.what();
    } catch (const TooDeep&) {
        if (error) *error = "nesting deeper than " + std::to_string(maxDepth) + " levels";
    }
    return std::nullopt;
}

}  // namespace korvalen
