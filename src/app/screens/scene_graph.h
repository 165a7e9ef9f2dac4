#pragma once
// Which scene graph the windows draw with, for QML that must choose before it is in a window
// (GraphicsInfo answers only once the item is, and RTCVideoView would make the wrong view first).

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace korvalen {

class SceneGraph : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The software (raster) scene graph, chosen at start-up or in the environment.
    Q_PROPERTY(bool software READ software CONSTANT)
public:
    using QObject::QObject;
    static bool software();
};

}  // namespace korvalen
