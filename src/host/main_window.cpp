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

    _view->resize(contentSize);
    _view->setMinimumSize(minimumSize);
    _view->setTitle(platform::BundleInfo::windowTitle(platform::BundleInfo::infoDictionary()));
    if (QScreen* screen = _view->screen() ? _view->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        _view->setPosition(area.x() + (area.width() - contentSize.width()) / 2,
                           area.y() + (area.height() - contentSize.height()) / 2);
    }

    WindowChannelHandler(_view.get()).install();
    webrtc::WebRtcPlugin::registerWith(*_view->engine());

    _view->setSource(Application::rootUrl());
    _view->show();
}

}  // namespace korvalen::host
