/*
 * Checks that a value is an object before looking a member up, so that another shape yields
 * nullptr, null, the fallback or false instead of an exception; text builds on present and textOf,
 * isTrue on member.
 */
#include "models/json_members.h"

#include <cstdint>

namespace korvalen {

const Json* JsonMembers::present(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& JsonMembers::member(const Json& object, const char* name) {
    // Static, so that the reference returned for a missing member outlives the call.
    static const Json missing;
    if (!object.is_object()) return missing;
    const auto it = object.find(name);
    return it == object.end() ? missing : *it;
}

QString JsonMembers::textOf(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    // Has to precede the signed test, which also holds for unsigned values: 18446744073709551615
    // would come out as -1.
    if (value.is_number_unsigned()) return QString::number(value.get<std::uint64_t>());
    if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_null()) return {};
    // Reals, objects and arrays: their compact JSON form. Broken UTF-8 (only possible when the
    // caller built the value itself) is replaced rather than thrown on.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString JsonMembers::text(const Json& object, const char* name, const QString& fallback) {
    const Json* value = present(object, name);
    return value ? textOf(*value) : fallback;
}

bool JsonMembers::isTrue(const Json& object, const char* name) {
    const Json& value = member(object, name);
    return value.is_boolean() && value.get<bool>();
}

}  // namespace korvalen
