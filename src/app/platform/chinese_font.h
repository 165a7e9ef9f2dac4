#pragma once
// The face of the UI's Chinese glyphs. Every text of the UI is Simplified Chinese, and a CJK
// fallback left to itself may take a Japanese or Traditional face (the same code points, other
// glyph shapes). Faces are asked for by family name only, never by a file path, so a macOS
// bundle needs none of Debian's font folders.

#include <QStringList>

namespace korvalen::platform {

class ChineseFont {
public:
    // The Simplified Chinese families this platform usually has, the preferred one first.
    static QStringList preferredFamilies();
    // Makes the families among `families` that the system has the substitutes of the UI's default
    // font, in that order, and gives them.
    static QStringList prefer(const QStringList& families = preferredFamilies());
};

}  // namespace korvalen::platform
