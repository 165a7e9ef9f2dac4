#pragma once
// The logical key of a key event: its label, its modifier state and the two keys that act locally.

#include <QString>

class QKeyEvent;

namespace korvalen {

// The character of a character key, letters in upper case (" " for the space bar); otherwise a
// readable name ("Escape", "Enter", "F11", "Shift", "Control", "ArrowLeft", ...); "" where none.
QString keyLabel(const QKeyEvent& event);

struct KeyModifierState {
    bool ctrl = false;   // a physical Control key
    bool shift = false;
    bool alt = false;    // Alt / Option
    bool meta = false;   // Meta / Command / Super
};

// The modifiers held with this event already applied. Needs Qt::AA_MacDontSwapCtrlAndMeta on
// macOS so that ctrl is the Control key and meta the Command key. For the event of a modifier key
// itself its own flag follows the event (true on press and auto-repeat, false on a real release),
// because the platforms disagree on whether modifiers() of that event is taken before or after it.
KeyModifierState modifierStateOf(const QKeyEvent& event);

bool isKeyF11(const QKeyEvent& event);
bool isKeyEscape(const QKeyEvent& event);

}  // namespace korvalen
