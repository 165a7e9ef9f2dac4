/*
 * Serves the window channel's two methods, one reading the full-screen state and one setting it.
 * The installed closure forwards each call to handle, which finishes it through the result object.
 */
#include "window_channel_handler.h"

namespace korvalen::host {

WindowChannelHandler::WindowChannelHandler(QWindow* window) : _window(window) {}

bool WindowChannelHandler::isFullscreen(const QWindow* window) {
    return window && window->windowStates().testFlag(Qt::WindowFullScreen);
}

void WindowChannelHandler::toggleFullScreen(QWindow* window) {
    if (isFullscreen(window))
        window->showNormal();
    else
        window->showFullScreen();
}

void WindowChannelHandler::handle(const platform::MethodCall& call, const platform::MethodResult& result) const {
    if (call.method == QLatin1String("isFullscreen")) {
        result.success(isFullscreen(_window));
    } else if (call.method == QLatin1String("setFullscreen")) {
        // Toggling only when the wanted state differs makes a repeated request harmless. An
        // argument that is not a bool changes nothing, yet the call still succeeds.
        if (call.arguments.typeId() == QMetaType::Bool && _window &&
            call.arguments.toBool() != isFullscreen(_window))
            toggleFullScreen(_window);
        result.success();
    } else {
        result.notImplemented();
    }
}

void WindowChannelHandler::install() const {
    // The closure holds its own copy, because the handler that install is called on may be a
    // temporary.
    const WindowChannelHandler handler = *this;
    platform::MethodChannel(QString::fromLatin1(channelName))
        .setMethodCallHandler([handler](const platform::MethodCall& call, const platform::MethodResult& result) {
            handler.handle(call, result);
        });
}

}  // namespace korvalen::host
