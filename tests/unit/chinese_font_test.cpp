// The UI's Chinese glyphs come from the Simplified Chinese face, chosen by family name.
#include "platform/chinese_font.h"

#include <QFont>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextLayout>
#include <gtest/gtest.h>

using korvalen::platform::ChineseFont;

namespace {

// The families whose glyphs draw `text` in `font`, lower case (substitutes come back so).
QStringList familiesDrawing(const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns()) families.append(run.rawFont().familyName().toLower());
    return families;
}

}  // namespace

TEST(ChineseFont, TheFirstPresentFamilyDrawsTheChineseTexts) {
    const QString preferred = ChineseFont::preferredFamilies().value(0);
    const QString uiFace = QFontInfo(QGuiApplication::font()).family().toLower();
    const QStringList present =
        ChineseFont::prefer({QStringLiteral("No Such Family"), preferred, QStringLiteral("Another Missing One")});
    if (present.isEmpty()) GTEST_SKIP() << preferred.toStdString() << " is not installed";
    // Only families the system has become substitutes.
    EXPECT_EQ(present, QStringList{preferred});

    // "连接" and "断开" in the UI's font as QML's texts and controls ask for it, plain or bold,
    // take their glyphs from the preferred face; Latin text keeps the UI's own face.
    QFont bold;
    bold.setBold(true);
    for (const QFont& font : {QFont(), bold, QGuiApplication::font()}) {
        SCOPED_TRACE(font.toString().toStdString());
        EXPECT_EQ(familiesDrawing(font, QStringLiteral("连接断开")), QStringList{preferred.toLower()});
        EXPECT_EQ(familiesDrawing(font, QStringLiteral("Korvalen")), QStringList{uiFace});
    }
}
