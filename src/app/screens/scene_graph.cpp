#include "screens/scene_graph.h"

#include <QQuickWindow>

namespace korvalen {

bool SceneGraph::software() {
    // The requested backend: the RHI's own answer (QQuickWindow::graphicsApi) knows only its APIs.
    return QQuickWindow::sceneGraphBackend() == QLatin1String("software");
}

}  // namespace korvalen
