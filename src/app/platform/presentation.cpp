#include "platform/presentation.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

#include <array>

namespace korvalen::platform {

void Presentation::prepare() {
#ifndef Q_OS_MACOS
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", QByteArrayLiteral("0"));
#endif
}

bool Presentation::isSoftwareRasteriser(std::string_view glRenderer) {
    // Mesa's three (llvmpipe, softpipe, the old swrast "Software Rasterizer"), Windows' GDI
    // fallback and Apple's software renderer.
    static constexpr std::array<std::string_view, 6> kNames{
        "llvmpipe", "softpipe", "Software Rasterizer", "GDI Generic", "Apple Software Renderer", "SwiftShader"};
    for (std::string_view name : kNames)
        if (glRenderer.find(name) != std::string_view::npos) return true;
    return false;
}

void Presentation::chooseSceneGraph() {
#ifndef Q_OS_MACOS
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
    // Windows that are never shown (offscreen, minimal) draw nothing a user waits for.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    // A context of its own for the question: 70-90 ms once on llvmpipe, mostly loading the driver,
    // which the window's own OpenGL context would otherwise have loaded.
    QOpenGLContext context;
    if (!context.create()) return;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) return;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const bool software = name && isSoftwareRasteriser(name);
    context.doneCurrent();
    if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

}  // namespace korvalen::platform
