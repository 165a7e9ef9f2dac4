/*
 * Readies the process for the QML screens: a std::exception from registering the folder service is
 * printed, and start-up goes on with the style and the import path.
 */
#include "main.h"

#include "platform/folder_service.h"

#include <QQmlEngine>
#include <QQuickStyle>

#include <cstdio>
#include <exception>

namespace korvalen {

void Application::prepare(QQmlEngine& engine) {
    try {
        platform::FolderService::registerService();
    } catch (const std::exception& error) {
        std::printf("Error registering plugin folder_service, %s\n"
                    "The application may not work as expected until you remove this plugin.\n",
                    error.what());
        // Redirected stdout is usually block-buffered, so the message would otherwise wait there.
        std::fflush(stdout);
    }
    // The style can be chosen once per process, before the first controls are loaded.
    if (QQuickStyle::name() != QLatin1String("Material")) QQuickStyle::setStyle(QStringLiteral("Material"));
    engine.addImportPath(QStringLiteral("qrc:/"));
}

QUrl Application::rootUrl() { return QUrl(QStringLiteral("qrc:/Korvalen/screens/KorvalenApp.qml")); }

}  // namespace korvalen
