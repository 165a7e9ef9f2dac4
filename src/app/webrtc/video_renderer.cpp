/*
 * Carries decoded pictures from a track's FrameSource to a QVideoSink on the UI thread. Attaching
 * registers a mailbox with the source; its wake posts show() to the UI queue, which takes the
 * frame, hands it to the sink and then signals a changed size or the first picture. Detaching cuts
 * that path, and attach() does it before taking another stream.
 */
#include "webrtc/video_renderer.h"

#include "webrtc/frame_source.h"
#include "webrtc/ui_queue.h"

namespace korvalen::webrtc {

// Lives as long as a decoding thread may still wake it; the renderer is touched on the UI thread only.
struct RTCVideoRenderer::Impl : std::enable_shared_from_this<RTCVideoRenderer::Impl> {
    RTCVideoRenderer* owner = nullptr;
    QPointer<QVideoSink> sink;
    QPointer<MediaStream> stream;
    std::shared_ptr<FrameSource> source;
    std::shared_ptr<FrameMailbox> mailbox;
    int width = 0;
    int height = 0;
    bool firstShown = false;
    bool packed = false;
    bool disposed = false;

    void attach(MediaStream* next);
    void detach();
    void show();
};


// Uses the first video track that has a frame source. When none has, the stream is still kept for
// srcObject(), without source or mailbox.
void RTCVideoRenderer::Impl::attach(MediaStream* next) {
    detach();
    stream = next;
    if (!next) return;
    for (MediaStreamTrack* track : next->getVideoTracks()) {
        if (!track->frameSource()) continue;
        source = track->frameSource();
        source->setPacked(packed);
        // Weak, because this object owns the mailbox and the mailbox keeps the callback: a shared
        // pointer here would close a cycle.
        std::weak_ptr<Impl> weak = weak_from_this();
        mailbox = std::make_shared<FrameMailbox>([weak] {
            UiQueue::post([weak] {
                if (auto self = weak.lock()) self->show();
            });
        });
        source->attach(mailbox);
        return;
    }
}

void RTCVideoRenderer::Impl::detach() {
    if (source && mailbox) source->detach(mailbox);
    source.reset();
    mailbox.reset();
    stream = nullptr;
}

void RTCVideoRenderer::Impl::show() {
    // A wake posted before detach() may still arrive: it finds no mailbox, or after a new attach()
    // the new one, perhaps still empty.
    if (disposed || !owner || !mailbox) return;
    auto frame = mailbox->take();
    if (!frame) return;
    if (sink) sink->setVideoFrame(frame->frame);
    if (source) source->recordShown(frame->lastPacketUs);
    const QSize size = frame->frame.size();
    if (size.width() != width || size.height() != height) {
        width = size.width();
        height = size.height();
        emit owner->videoSizeChanged();
    }
    // A slot on videoSizeChanged may have deleted the renderer, so owner is checked again; the
    // wake's shared pointer keeps this object alive meanwhile. firstShown is never reset, so
    // firstFrameRendered comes at most once per renderer, also across streams.
    if (!firstShown && owner) {
        firstShown = true;
        emit owner->firstFrameRendered();
    }
}

RTCVideoRenderer::RTCVideoRenderer(QObject* parent) : QObject(parent) {
    _shared = std::make_shared<Impl>();
    _impl = _shared.get();
    _impl->owner = this;
}

RTCVideoRenderer::~RTCVideoRenderer() {
    _impl->detach();
    _impl->owner = nullptr;
    _impl->disposed = true;  // a wake still queued holds only a weak handle: it finds nothing
}

void RTCVideoRenderer::initialize() {}

MediaStream* RTCVideoRenderer::srcObject() const { return _impl->stream; }

void RTCVideoRenderer::setSrcObject(MediaStream* stream) {
    if (_impl->disposed) return;
    _impl->attach(stream);
}

int RTCVideoRenderer::videoWidth() const { return _impl->width; }
int RTCVideoRenderer::videoHeight() const { return _impl->height; }
QVideoSink* RTCVideoRenderer::videoSink() const { return _impl->sink; }

void RTCVideoRenderer::setVideoSink(QVideoSink* sink) {
    if (_impl->sink == sink) return;
    _impl->sink = sink;
    emit videoSinkChanged();
}

bool RTCVideoRenderer::packedPictures() const { return _impl->packed; }

void RTCVideoRenderer::setPackedPictures(bool packed) {
    if (_impl->packed == packed) return;
    _impl->packed = packed;
    // Without a source the choice is only stored; attach() passes it to the next one.
    if (_impl->source) _impl->source->setPacked(packed);
    emit packedPicturesChanged();
}

std::vector<double> RTCVideoRenderer::takeShownLatencies() {
    return _impl->source ? _impl->source->takeViewLatencies() : std::vector<double>();
}

void RTCVideoRenderer::dispose() {
    _impl->detach();
    _impl->disposed = true;
}

}  // namespace korvalen::webrtc
