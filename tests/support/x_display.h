#pragma once
// An X server of the test program's own (Xvfb, with openbox as its window manager), for tests of
// the real window: started from a namespace-scope initializer, before the application object
// exists, so that Qt connects to it. Xvfb picks a free display itself (-displayfd): a fixed
// number could land on another test's server. Only this namespace's clients reach it, and it
// never resets between them (see tests/support/gui_session.sh, start_display). Both processes end with the program, however it
// ends (support/child_process.h).

#include <string>

namespace korvalen::test {

class XDisplay {
public:
    // Starts Xvfb with one screen of `size` ("1600x1000") and openbox, and sets DISPLAY; false
    // (DISPLAY untouched) when Xvfb is missing or does not come up within 10 s.
    static bool start(const std::string& size);
    // Runs an X tool (xdotool ...) against that display; its exit status.
    static int run(const std::string& command);
};

}  // namespace korvalen::test
