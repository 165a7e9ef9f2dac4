#pragma once
// Answers the window channel "korvalen/window": reads and changes the window's full-screen
// state. Holds the window weakly, so a call after the window is gone does nothing.

#include "platform/method_channel.h"

#include <QPointer>
#include <QWindow>

namespace korvalen::host {

class WindowChannelHandler {
public:
    static constexpr const char* channelName = "korvalen/window";

    explicit WindowChannelHandler(QWindow* window);
    void handle(const platform::MethodCall& call, const platform::MethodResult& result) const;
    void install() const;

    static bool isFullscreen(const QWindow* window);
    // Switches the window's full-screen state (macOS: native full screen through QWindow).
    static void toggleFullScreen(QWindow* window);

private:
    QPointer<QWindow> _window;
};

}  // namespace korvalen::host
