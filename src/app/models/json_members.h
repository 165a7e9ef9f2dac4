#pragma once
// Reading members of JSON objects from outside (server answers, signalling and control messages,
// statistics): the one rule for a member's presence and its text form.

#include <nlohmann/json.hpp>

#include <QString>

namespace korvalen {

using Json = nlohmann::ordered_json;

class JsonMembers {
public:
    // The member, or nullptr when it is missing or null (or the value is no object).
    static const Json* present(const Json& object, const char* name);
    // The member, or null when it is missing.
    static const Json& member(const Json& object, const char* name);
    // A value in text form: a string unchanged, a whole number in decimals, true/false, null as
    // "", reals, objects and arrays as compact JSON.
    static QString textOf(const Json& value);
    // The text form of a member; fallback when it is missing or null.
    static QString text(const Json& object, const char* name, const QString& fallback = {});
    // True only for the JSON literal true.
    static bool isTrue(const Json& object, const char* name);
};

}  // namespace korvalen
