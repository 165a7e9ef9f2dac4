#include "app_delegate.h"
#include "command_line.h"
#include "main_window.h"
#include "platform/presentation.h"

#include "platform/chinese_font.h"
#include "platform/gstreamer_plugins.h"
#include "webrtc/webrtc_plugin.h"

#include <QGuiApplication>
#include <QIcon>

#include <cstdio>

using namespace korvalen;

namespace {

int print(const QString& text, std::FILE* stream = stdout) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    return std::fflush(stream) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const host::CommandLine commandLine = host::readCommandLine(arguments);
    switch (commandLine.request) {
    case host::CommandLineRequest::Version: return print(host::versionText());
    case host::CommandLineRequest::Help: return print(host::helpText());
    case host::CommandLineRequest::Refuse: print(host::refusalText(commandLine.refused), stderr); return 2;
    case host::CommandLineRequest::Run: break;
    }

    // "ctrlKey" must be the physical Control key on every platform (Qt swaps it with Command on macOS).
    QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
    korvalen::platform::Presentation::prepare();
    // The engine's warm-up runs beside everything below (the window, the first screen, a session's
    // signalling), so it starts first: the DTLS certificate, its slowest part, is one the first
    // offer cannot do without. Nothing may change the environment once it runs.
    platform::GStreamerPlugins::useBundled(platform::GStreamerPlugins::programFolder());
    webrtc::WebRtcPlugin::warmUp();
    QGuiApplication app(argc, argv);
    korvalen::platform::Presentation::chooseSceneGraph();
    app.setQuitOnLastWindowClosed(true);
    // The desktop entry's name, which Wayland and the docks match the window with.
    QGuiApplication::setDesktopFileName(QStringLiteral("app.korvalen.client"));
    QIcon icon;
    for (int size : {32, 64, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/apps/app.korvalen.client.png").arg(size), QSize(size, size));
    QGuiApplication::setWindowIcon(icon);
    host::installAppDelegateAnswers();
    platform::ChineseFont::prefer();
    host::MainWindow window;
    window.awakeFromNib();
    return app.exec();
}
