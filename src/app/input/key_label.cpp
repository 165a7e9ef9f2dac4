/*
 * Derives a label and modifier flags from a Qt key event and keeps no state between events. The
 * label comes from a chain of attempts, where the first that fits wins: the key code as a
 * character, the name table, the function key range, the event's text, then Qt's own key name. The
 * modifier flags start from what the event reports and are corrected for the key it is about.
 */
#include "key_label.h"

#include <QKeyEvent>
#include <QKeySequence>

#include <array>
#include <utility>

namespace korvalen {

namespace {

// Readable names of keys without a character, as the W3C KeyboardEvent.key values name them.
constexpr std::array<std::pair<int, const char*>, 40> kNames{{
    {Qt::Key_Escape, "Escape"},       {Qt::Key_Tab, "Tab"},
    {Qt::Key_Backtab, "Tab"},         {Qt::Key_Backspace, "Backspace"},
    {Qt::Key_Return, "Enter"},        {Qt::Key_Enter, "Enter"},
    {Qt::Key_Insert, "Insert"},       {Qt::Key_Delete, "Delete"},
    {Qt::Key_Pause, "Pause"},         {Qt::Key_Print, "PrintScreen"},
    {Qt::Key_SysReq, "PrintScreen"},  {Qt::Key_Clear, "Clear"},
    {Qt::Key_Home, "Home"},           {Qt::Key_End, "End"},
    {Qt::Key_Left, "ArrowLeft"},      {Qt::Key_Up, "ArrowUp"},
    {Qt::Key_Right, "ArrowRight"},    {Qt::Key_Down, "ArrowDown"},
    {Qt::Key_PageUp, "PageUp"},       {Qt::Key_PageDown, "PageDown"},
    {Qt::Key_Shift, "Shift"},         {Qt::Key_Control, "Control"},
    {Qt::Key_Meta, "Meta"},           {Qt::Key_Super_L, "Meta"},
    {Qt::Key_Super_R, "Meta"},        {Qt::Key_Alt, "Alt"},
    {Qt::Key_AltGr, "AltGraph"},      {Qt::Key_CapsLock, "CapsLock"},
    {Qt::Key_NumLock, "NumLock"},     {Qt::Key_ScrollLock, "ScrollLock"},
    {Qt::Key_Menu, "ContextMenu"},    {Qt::Key_Help, "Help"},
    {Qt::Key_Hyper_L, "Hyper"},       {Qt::Key_Hyper_R, "Hyper"},
    {Qt::Key_Mode_switch, "ModeChange"}, {Qt::Key_Henkan, "Convert"},
    {Qt::Key_Muhenkan, "NonConvert"}, {Qt::Key_Hangul, "HangulMode"},
    {Qt::Key_Hangul_Hanja, "HanjaMode"}, {Qt::Key_Zenkaku_Hankaku, "ZenkakuHankaku"},
}};

// Control codes, surrogates and values beyond Unicode are no characters, so a label never holds
// one half of a pair.
bool isCharacter(char32_t c) {
    return c >= 0x20 && c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF) && QChar::isPrint(c);
}

QString upperCharacter(char32_t c) {
    const char32_t upper = QChar::toUpper(c);  // one code point: "ß" stays "ß"
    return QString::fromUcs4(&upper, 1);
}

}  // namespace

QString keyLabel(const QKeyEvent& event) {
    const int key = event.key();
    // Qt gives a character key the code of its character (letters already upper case), also
    // with Control held, where text() is a control character.
    if (key > 0 && key < Qt::Key_Escape && isCharacter(char32_t(key))) return upperCharacter(char32_t(key));
    for (const auto& [qtKey, name] : kNames)
        if (qtKey == key) return QString::fromLatin1(name);
    // The codes from F1 to F35 are consecutive: F11 is F1 + 10 and gives "F11".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    const QString text = event.text();
    if (!text.isEmpty()) {
        // Counted in code points, so a character outside the BMP, two QChars long, still passes as
        // one. Longer text falls through to Qt's key name.
        const char32_t first = text.toUcs4().value(0);
        if (isCharacter(first) && text.toUcs4().size() == 1) return upperCharacter(first);
    }
    // Nothing identifies the key here. remoteKeyOf uses the label when the key has no code, and
    // drops the event when both are empty.
    if (key == 0 || key == Qt::Key_unknown) return {};
    return QKeySequence(key).toString(QKeySequence::PortableText);
}

KeyModifierState modifierStateOf(const QKeyEvent& event) {
    const Qt::KeyboardModifiers m = event.modifiers();
    // Positional: the order must stay that of the struct's fields, ctrl, shift, alt, meta.
    KeyModifierState state{m.testFlag(Qt::ControlModifier), m.testFlag(Qt::ShiftModifier),
                           m.testFlag(Qt::AltModifier), m.testFlag(Qt::MetaModifier)};
    // Qt delivers an auto-repeat as a release and a press, both isAutoRepeat(): the key stays held.
    const bool held = event.type() == QEvent::KeyPress || event.isAutoRepeat();
    // On a real Shift release that still reports ShiftModifier, held is false and clears the flag.
    switch (event.key()) {
    case Qt::Key_Control: state.ctrl = held; break;
    case Qt::Key_Shift: state.shift = held; break;
    case Qt::Key_Alt: state.alt = held; break;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: state.meta = held; break;
    // Other keys, AltGr among them, leave the reported flags as they are.
    default: break;
    }
    return state;
}

bool isKeyF11(const QKeyEvent& event) { return event.key() == Qt::Key_F11; }

bool isKeyEscape(const QKeyEvent& event) { return event.key() == Qt::Key_Escape; }

}  // namespace korvalen
