#pragma once
// The physical key of a key event as a USB HID keyboard usage: page 0x07 in the upper 16 bits,
// the usage id in the lower 16 bits (0x00070004 is the A key). 0 means unknown.

#include <QtGlobal>

class QKeyEvent;

namespace korvalen {

// X11 / Wayland: the XKB keycode, which is the Linux evdev code + 8.
quint32 hidUsageFromXkbKeycode(quint32 xkbKeycode);

// macOS: the virtual key code (kVK_*); 0 is the A key.
quint32 hidUsageFromMacVirtualKey(quint32 virtualKey);

// Chooses by platform: nativeScanCode() on Linux, nativeVirtualKey() on macOS; 0 elsewhere.
quint32 hidUsageFromKeyEvent(const QKeyEvent& event);

}  // namespace korvalen
