#include "main_window.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

int main(int argc, char* argv[]) {
    // "ctrlKey" must be the physical Control key on every platform (Qt swaps it with Command on macOS).
    QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
#ifndef Q_OS_MACOS
    // Every text of the UI is Simplified Chinese: make the Chinese glyphs come from the Simplified
    // Chinese face rather than whichever CJK face the font fallback happens to find first.
    if (QFontDatabase::hasFamily(QStringLiteral("Noto Sans CJK SC"))) {
        const QString family = QFontInfo(QGuiApplication::font()).family();
        QFont::insertSubstitution(family, QStringLiteral("Noto Sans CJK SC"));
    }
#endif
    korvalen::host::MainWindow window;
    window.awakeFromNib();
    return app.exec();
}
