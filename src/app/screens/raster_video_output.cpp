#include "screens/raster_video_output.h"

#include "input/pointer_mapping.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <memory>

namespace korvalen {

namespace {

// A picture that reads the frame's memory for as long as the image (and any copy of it) lives.
QImage imageOf(const QVideoFrame& source) {
    const auto format = source.pixelFormat();
    if (format != QVideoFrameFormat::Format_BGRX8888 && format != QVideoFrameFormat::Format_BGRA8888)
        return source.toImage();
    auto frame = std::make_unique<QVideoFrame>(source);
    if (!frame->map(QVideoFrame::ReadOnly)) return {};
    // BGRX bytes are one 0xffRRGGBB word each on a little-endian machine, which every target is.
    QImage image(frame->bits(0), frame->width(), frame->height(), frame->bytesPerLine(0), QImage::Format_RGB32,
                 [](void* held) {
                     auto* frame = static_cast<QVideoFrame*>(held);
                     frame->unmap();
                     delete frame;
                 },
                 frame.get());
    frame.release();  // the image's cleanup owns it now
    return image;
}

// The image node and the texture it draws, which is replaced with every picture; neither while
// there is no picture.
class PictureNode : public QSGNode {
public:
    QSGImageNode* image = nullptr;  // a child: deleted with the node
    std::unique_ptr<QSGTexture> texture;
};

}  // namespace

RasterVideoOutput::RasterVideoOutput(QQuickItem* parent) : QQuickItem(parent), _sink(new QVideoSink(this)) {
    setFlag(ItemHasContents, true);
    connect(_sink, &QVideoSink::videoFrameChanged, this, &RasterVideoOutput::take);
}

void RasterVideoOutput::take(const QVideoFrame& frame) {
    _picture = frame.isValid() ? imageOf(frame) : QImage();
    _pictureChanged = true;
    update();
}

QSGNode* RasterVideoOutput::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = old ? static_cast<PictureNode*>(old) : new PictureNode();
    if (_picture.isNull()) {
        if (node->image) {
            node->removeChildNode(node->image);
            delete node->image;
            node->image = nullptr;
        }
        node->texture.reset();
        return node;
    }
    const bool made = !node->image;
    if (made) node->image = window()->createImageNode();
    if (_pictureChanged || !node->texture) {
        _pictureChanged = false;
        std::unique_ptr<QSGTexture> texture(window()->createTextureFromImage(_picture));
        node->image->setTexture(texture.get());
        node->texture = std::move(texture);  // the previous one goes once the node no longer draws it
    }
    node->image->setRect(containRect(size(), _picture.size()));  // where the pointer mapping has it
    node->image->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
    // Into the tree only with its texture: the software renderer reads it as the node goes in.
    if (made) node->appendChildNode(node->image);
    return node;
}

}  // namespace korvalen
