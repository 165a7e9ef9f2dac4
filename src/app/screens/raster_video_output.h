#pragma once
// The video view of Qt Quick's software scene graph, where Qt Multimedia's VideoOutput draws
// nothing (its node needs a GPU API). Shows its sink's newest picture whole, unmirrored and
// centred ("contain"), as RTCVideoView's VideoOutput does. Packed pictures (BGRX: what the
// renderer hands a view that asks for them) are drawn from the frame's own memory; any other
// layout is converted here first, on the UI thread.
//
// Threads: the sink is fed and the node is made on the UI thread, where the software scene
// graph also draws.

#include <QImage>
#include <QQuickItem>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

namespace korvalen {

class RasterVideoOutput : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink CONSTANT)
public:
    explicit RasterVideoOutput(QQuickItem* parent = nullptr);

    QVideoSink* videoSink() const { return _sink; }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

private:
    void take(const QVideoFrame& frame);

    QVideoSink* _sink;
    QImage _picture;
    bool _pictureChanged = false;
};

}  // namespace korvalen
