#pragma once
// Entry point of the application library: the host's engine calls prepare() once before it
// loads the root screen from rootUrl().

#include <QUrl>

class QQmlEngine;

namespace korvalen {

class Application {
public:
    // Start-up registration: the folder-location service, the controls style, the QML import path.
    static void prepare(QQmlEngine& engine);
    static QUrl rootUrl();
};

}  // namespace korvalen
