#include "main_window.h"

#include <QGuiApplication>

int main(int argc, char* argv[]) {
    // "ctrlKey" must be the physical Control key on every platform (Qt swaps it with Command on macOS).
    QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
    korvalen::host::MainWindow window;
    window.awakeFromNib();
    return app.exec();
}
