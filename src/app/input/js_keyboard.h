#pragma once
// W3C KeyboardEvent.code values of the USB HID keyboard usages (page 0x07).

#include <QString>

namespace korvalen {

// Only the usage id (the lower 16 bits) counts. "" for a usage without a code, among them the
// numeric keypad, Num Lock, the international keys, the context menu key and F13 and higher.
QString jsCodeFromHidUsage(quint32 usage);

}  // namespace korvalen
