/*
 * Turns a USB HID keyboard usage into its KeyboardEvent.code string. Letters and digits are
 * computed from their consecutive ids; the other keys come from a linear search of a constant
 * table.
 */
#include "js_keyboard.h"

#include <array>
#include <utility>

namespace korvalen {

namespace {

// The size must equal the number of rows: a larger one would add zeroed pairs, and usage 0 would
// then match a null name.
constexpr std::array<std::pair<quint32, const char*>, 50> kCodes{{
    {40, "Enter"},        {41, "Escape"},      {42, "Backspace"},   {43, "Tab"},
    {44, "Space"},        {45, "Minus"},       {46, "Equal"},       {47, "BracketLeft"},
    {48, "BracketRight"}, {49, "Backslash"},   {51, "Semicolon"},   {52, "Quote"},
    {53, "Backquote"},    {54, "Comma"},       {55, "Period"},      {56, "Slash"},
    {57, "CapsLock"},     {58, "F1"},          {59, "F2"},          {60, "F3"},
    {61, "F4"},           {62, "F5"},          {63, "F6"},          {64, "F7"},
    {65, "F8"},           {66, "F9"},          {67, "F10"},         {68, "F11"},
    {69, "F12"},          {70, "PrintScreen"}, {71, "ScrollLock"},  {72, "Pause"},
    {73, "Insert"},       {74, "Home"},        {75, "PageUp"},      {76, "Delete"},
    {77, "End"},          {78, "PageDown"},    {79, "ArrowRight"},  {80, "ArrowLeft"},
    {81, "ArrowDown"},    {82, "ArrowUp"},     {224, "ControlLeft"}, {225, "ShiftLeft"},
    {226, "AltLeft"},     {227, "MetaLeft"},   {228, "ControlRight"}, {229, "ShiftRight"},
    {230, "AltRight"},    {231, "MetaRight"},
}};

}  // namespace

QString jsCodeFromHidUsage(quint32 usage) {
    const quint32 u = usage & 0xFFFF;
    // 0x00070004 is masked to 4 and gives "KeyA"; 29 gives "KeyZ".
    if (u >= 4 && u <= 29) return QStringLiteral("Key") + QChar(char16_t(u'A' + (u - 4)));
    if (u >= 30 && u <= 38) return QStringLiteral("Digit") + QString::number(u - 29);
    // HID places 0 after 9, so the formula above would give "Digit10" here.
    if (u == 39) return QStringLiteral("Digit0");
    for (const auto& [id, code] : kCodes)
        if (id == u) return QString::fromLatin1(code);
    return {};
}

}  // namespace korvalen
