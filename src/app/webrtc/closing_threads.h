#pragma once
// The threads that stop closed peer connections. They run detached, so that closing never holds up
// the UI thread, and are waited for when the application object goes: a process must not run its
// exit handlers while one of them is still inside GStreamer.

#include <chrono>
#include <functional>

namespace korvalen::webrtc {

class ClosingThreads {
public:
    static void start(std::function<void()> work);
    // Gives false when some are still running at the limit.
    static bool waitAll(std::chrono::milliseconds limit);
};

}  // namespace korvalen::webrtc
