#include "models/json_text.h"

#include <charconv>
#include <cmath>

namespace korvalen {

namespace {

// A real in the shortest form that reads back to the same value, fixed from 1e-4 up to 1e16 and
// with ".0" on whole values, else as d.ddde±XX. (The library's own output reads back too, but about
// one real in 1500 gets a digit more than needed.)
void writeReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string text(buffer, end);
    const std::size_t e = text.find('e');
    const int exponent = std::stoi(text.substr(e + 1));
    if (exponent < -4 || exponent >= 16) {
        out += text;
        return;
    }
    std::size_t first = 0;
    if (text[0] == '-') {
        out += '-';
        first = 1;
    }
    std::string digits;
    for (std::size_t i = first; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    if (exponent < 0) {
        out += "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
        return;
    }
    const std::size_t whole = std::size_t(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
        return;
    }
    out += digits.substr(0, whole) + '.' + digits.substr(whole);
}

// The library's layout (indent, ": " and "," as its dump writes them), with writeReal for reals.
void writeJson(std::string& out, const Json& value, int indent, int level) {
    const bool open = value.is_object() || value.is_array();
    if (!open) {
        if (value.is_number_float()) writeReal(out, value.get<double>());
        else out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    const char close = value.is_object() ? '}' : ']';
    out += value.is_object() ? '{' : '[';
    if (value.empty()) {
        out += close;
        return;
    }
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) out += '\n' + std::string(std::size_t(indent * (level + 1)), ' ');
        if (value.is_object()) {
            out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += indent >= 0 ? ": " : ":";
        }
        writeJson(out, it.value(), indent, level + 1);
    }
    if (indent >= 0) out += '\n' + std::string(std::size_t(indent * level), ' ');
    out += close;
}

}  // namespace

std::string JsonText::write(const Json& value, int indent) {
    std::string out;
    writeJson(out, value, indent, 0);
    return out;
}

}  // namespace korvalen
