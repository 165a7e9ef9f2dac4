#pragma once
// JSON text we write (log lines, result files, messages): the library's layout, with every real in
// the shortest decimal form that reads back to the same value and ".0" on whole values. (The
// library's own writer reads back too, but gives about one real in 1500 a digit more than needed.)

#include <nlohmann/json.hpp>

#include <string>

namespace korvalen {

using Json = nlohmann::ordered_json;

class JsonText {
public:
    // Compact when indent is negative; else one member or element per line, indent spaces a level.
    static std::string write(const Json& value, int indent = -1);
};

}  // namespace korvalen
