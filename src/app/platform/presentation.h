#pragma once
// How soon a window draws after something in it changed. Qt's X11 window asks for its next frame
// through a 5 ms timer of its own (it has no display-driven callback there), so every remote
// picture waited 5 ms in the window before the scene graph even took it: measured in a window on
// Xvfb, send -> presented p50 at 720p60 went from 14.7 to 9.5 ms without it, with no picture left
// unpresented. Where the platform paces frames by the display (macOS, Wayland) the setting is
// not read. Call before the application object exists; a value already set in the environment
// is left alone.

namespace korvalen::platform {

class Presentation {
public:
    static void prepare();
};

}  // namespace korvalen::platform
