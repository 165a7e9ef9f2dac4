#include "platform/chinese_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

namespace korvalen::platform {

QStringList ChineseFont::preferredFamilies() {
#ifdef Q_OS_MACOS
    // PingFang SC since 10.11; Hiragino Sans GB and Heiti SC on every macOS before it.
    return {QStringLiteral("PingFang SC"), QStringLiteral("Hiragino Sans GB"), QStringLiteral("Heiti SC")};
#else
    return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Droid Sans Fallback")};
#endif
}

QStringList ChineseFont::prefer(const QStringList& families) {
    QStringList present;
    for (const QString& family : families)
        if (QFontDatabase::hasFamily(family)) present.append(family);
    if (present.isEmpty()) return present;
    // The UI font asks for a family that may be an alias ("Sans Serif" on Debian, drawn by DejaVu
    // Sans): a substitute of the face it resolves to alone never comes into play then. The alias
    // gets the face itself first, so Latin text keeps it, and the Chinese faces after it.
    const QFont ui = QGuiApplication::font();
    const QString face = QFontInfo(ui).family();
    for (const QString& family : ui.families())
        if (family.compare(face, Qt::CaseInsensitive) != 0) QFont::insertSubstitutions(family, QStringList{face} + present);
    QFont::insertSubstitutions(face, present);
    // The Material style's own face where the system has it.
    QFont::insertSubstitutions(QStringLiteral("Roboto"), present);
    return present;
}

}  // namespace korvalen::platform
