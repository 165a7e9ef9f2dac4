/*
 * Keeps a stream's tracks in the order added, each once, and hands them out as new vectors of
 * plain pointers, without entries that are null.
 */
#include "webrtc/media_stream.h"

namespace korvalen::webrtc {

MediaStreamTrack::MediaStreamTrack(QString id, QString kind, QObject* parent)
    : QObject(parent), _id(std::move(id)), _kind(std::move(kind)) {}

MediaStream::MediaStream(QString id, QObject* parent) : QObject(parent), _id(std::move(id)) {}

void MediaStream::addTrack(MediaStreamTrack* track) {
    if (!track) return;
    // Compared by pointer, not id: two objects with equal ids both stay.
    for (const auto& known : _tracks)
        if (known == track) return;
    _tracks.emplace_back(track);
}

std::vector<MediaStreamTrack*> MediaStream::getTracks() const {
    std::vector<MediaStreamTrack*> tracks;
    for (const auto& track : _tracks)
        if (track) tracks.push_back(track);
    return tracks;
}

std::vector<MediaStreamTrack*> MediaStream::getVideoTracks() const {
    std::vector<MediaStreamTrack*> tracks;
    // The null test must come first, since kind() is called through the entry.
    for (const auto& track : _tracks)
        if (track && track->kind() == QLatin1String("video")) tracks.push_back(track);
    return tracks;
}

}  // namespace korvalen::webrtc
