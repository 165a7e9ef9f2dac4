#pragma once
// How the windows draw.
//
// prepare(): how soon a window draws after something in it changed. Qt's X11 window asks for its
// next frame through a 5 ms timer of its own (it has no display-driven callback there), so every
// remote picture waited 5 ms in the window before the scene graph even took it: measured in a
// window on Xvfb, send -> presented p50 at 720p60 went from 14.7 to 9.5 ms without it, with no
// picture left unpresented. Where the platform paces frames by the display (macOS, Wayland) the
// setting is not read. Call before the application object exists; a value already set in the
// environment is left alone.
//
// chooseSceneGraph(): which scene graph draws. Where OpenGL is a software rasteriser (Mesa's
// llvmpipe on a machine or VM without a GPU) every pixel of every frame is drawn by the CPU: a
// 1280x800 window at 60 fps costs it 59 s of CPU a minute with nothing in it and 86 s with one
// still 720p picture, where Qt Quick's software scene graph repaints only what changed and
// draws the same picture for 2.6 s (bench/draw_floor.sh). With a software rasteriser the
// windows therefore use the software scene graph. Call once the application object exists,
// before the first window; a scene graph chosen in the environment (QT_QUICK_BACKEND,
// QSG_RHI_BACKEND) is left alone, and macOS (always a GPU, drawn through Metal) is not probed.

#include <string_view>

namespace korvalen::platform {

class Presentation {
public:
    static void prepare();
    static void chooseSceneGraph();
    // Whether an OpenGL renderer string names a software rasteriser.
    static bool isSoftwareRasteriser(std::string_view glRenderer);
};

}  // namespace korvalen::platform
