#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace korvalen::webrtc {

class FrameSource;

class MediaStreamTrack : public QObject {
    Q_OBJECT
public:
    MediaStreamTrack(QString id, QString kind, QObject* parent = nullptr);
    const QString& id() const { return _id; }
    const QString& kind() const { return _kind; }  // "video" or "audio"

    // The decoded pictures of a remote video track; none for other tracks.
    std::shared_ptr<FrameSource> frameSource() const { return _frameSource; }
    void setFrameSource(std::shared_ptr<FrameSource> source) { _frameSource = std::move(source); }

private:
    QString _id;
    QString _kind;
    std::shared_ptr<FrameSource> _frameSource;
};

class MediaStream : public QObject {
    Q_OBJECT
public:
    explicit MediaStream(QString id, QObject* parent = nullptr);
    const QString& id() const { return _id; }
    void addTrack(MediaStreamTrack* track);
    std::vector<MediaStreamTrack*> getTracks() const;
    std::vector<MediaStreamTrack*> getVideoTracks() const;

private:
    QString _id;
    std::vector<QPointer<MediaStreamTrack>> _tracks;
};

// The track event: the remote track and the streams the remote description names for it.
struct RTCTrackEvent {
    MediaStreamTrack* track = nullptr;
    std::vector<MediaStream*> streams;
};

}  // namespace korvalen::webrtc
