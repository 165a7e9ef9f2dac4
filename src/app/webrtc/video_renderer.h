#pragma once
// Draws a remote video track: decoded frames go, newest first, into the QVideoSink of a view
// (a QML VideoOutput in RTCVideoView.qml, or the software scene graph's RasterVideoOutput, which
// asks for packed pictures). Reports the picture's size.

#include "webrtc/media_stream.h"

#include <QObject>
#include <QPointer>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace korvalen::webrtc {

class RTCVideoRenderer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the session")
    Q_PROPERTY(int videoWidth READ videoWidth NOTIFY videoSizeChanged)
    Q_PROPERTY(int videoHeight READ videoHeight NOTIFY videoSizeChanged)
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    // Pictures as packed BGRX rather than planar YUV (see FrameSource::setPacked).
    Q_PROPERTY(bool packedPictures READ packedPictures WRITE setPackedPictures NOTIFY packedPicturesChanged)
public:
    explicit RTCVideoRenderer(QObject* parent = nullptr);
    ~RTCVideoRenderer() override;

    void initialize();  // finishes at once: everything it needs is made with the renderer
    MediaStream* srcObject() const;
    void setSrcObject(MediaStream* stream);  // nullptr empties it
    int videoWidth() const;                  // 0 until the first frame
    int videoHeight() const;
    QVideoSink* videoSink() const;
    void setVideoSink(QVideoSink* sink);
    bool packedPictures() const;
    void setPackedPictures(bool packed);
    // "last packet in -> picture handed to the view" of each picture shown since the last call
    // (milliseconds, the source's record: every renderer of a track shares it); empty without a source.
    std::vector<double> takeShownLatencies();
    void dispose();  // fire and forget

    struct Impl;

signals:
    void videoSizeChanged();
    void videoSinkChanged();
    void packedPicturesChanged();
    void firstFrameRendered();

private:
    Impl* _impl = nullptr;
    std::shared_ptr<Impl> _shared;  // decoding threads reach _impl only through weak handles to it
};

}  // namespace korvalen::webrtc
