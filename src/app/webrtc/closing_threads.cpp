#include "webrtc/closing_threads.h"

#include "platform/heap_release.h"

#include <QCoreApplication>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvalen::webrtc {

namespace {

// Stopping a pipeline takes well under a second; the limit only keeps a stuck element from
// holding the exit up for ever.
constexpr std::chrono::milliseconds kExitLimit{3000};

struct Running {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;  // under mutex
};

// Never destroyed: a thread may finish while the process is already ending.
Running& running() {
    static auto* state = new Running;
    return *state;
}

void waitAtExit() { ClosingThreads::waitAll(kExitLimit); }

}  // namespace

void ClosingThreads::start(std::function<void()> work) {
    static std::once_flag registered;
    std::call_once(registered, [] { qAddPostRoutine(waitAtExit); });
    Running& state = running();
    {
        std::lock_guard lock(state.mutex);
        ++state.count;
    }
    std::thread([work = std::move(work)]() mutable {
        work();
        work = nullptr;  // whatever it held goes before the thread counts as done
        platform::HeapRelease::returnFreeMemory();  // the pipeline's buffers are free now
        Running& state = running();
        std::lock_guard lock(state.mutex);
        if (--state.count == 0) state.idle.notify_all();
    }).detach();
}

bool ClosingThreads::waitAll(std::chrono::milliseconds limit) {
    Running& state = running();
    std::unique_lock lock(state.mutex);
    return state.idle.wait_for(lock, limit, [&] { return state.count == 0; });
}

}  // namespace korvalen::webrtc
