#include "main_window.h"

#include "main.h"
#include "platform/bundle_info.h"
#include "webrtc/webrtc_plugin.h"
#include "window_channel_handler.h"

#include <QGuiApplication>
#include <QScreen>

namespace korvalen::host {

MainWindow::MainWindow() = default;

MainWindow::~MainWindow() {
    platform::MethodChannel(QString::fromLatin1(WindowChannelHandler::channelName)).setMethodCallHandler({});
}

void MainWindow::awakeFromNib() {
    _view = std::make_unique<QQuickView>();
    _view->setResizeMode(QQuickView::SizeRootObjectToView);
    _view->setColor(QColor(0x16, 0x18, 0x1D));
    Application::prepare(*_view->engine());

    _view->setTitle(platform::BundleInfo::windowTitle(platform::BundleInfo::infoDictionary()));
    // The platform window exists from here on, so where the frame is known before showing (macOS)
    // the first place is already the right one.
    _view->create();
    _place();
    // An X11 window manager adds its frame only once the window is mapped: place the window again
    // with the real frame at its first frame, before anyone can have moved it. frameSwapped comes
    // from the render thread; the context object brings it to the UI thread.
    QObject::connect(_view.get(), &QQuickWindow::frameSwapped, _view.get(), [this] { _place(); },
                     Qt::SingleShotConnection);

    WindowChannelHandler(_view.get()).install();
    webrtc::WebRtcPlugin::registerWith(*_view->engine());

    _view->setSource(Application::rootUrl());
    _view->show();
}

QRect MainWindow::firstGeometry(QSize content, QRect available, QMargins frame) {
    const QSize room(available.width() - frame.left() - frame.right(),
                     available.height() - frame.top() - frame.bottom());
    const QSize size = content.boundedTo(room).expandedTo(QSize(1, 1));
    const int x = available.x() + (available.width() - (size.width() + frame.left() + frame.right())) / 2;
    const int y = available.y() + (available.height() - (size.height() + frame.top() + frame.bottom())) / 2;
    return {QPoint(x + frame.left(), y + frame.top()), size};
}

void MainWindow::_place() {
    QScreen* screen = _view->screen() ? _view->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        _view->resize(contentSize);
        _view->setMinimumSize(minimumSize);
        return;
    }
    const QRect place = firstGeometry(contentSize, screen->availableGeometry(), _view->frameMargins());
    // The minimum gives way too where the screen is smaller than it: the window stays on it.
    _view->setMinimumSize(minimumSize.boundedTo(place.size()));
    if (_view->geometry() != place) _view->setGeometry(place);
}

}  // namespace korvalen::host
