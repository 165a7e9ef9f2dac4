#include "platform/heap_release.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvalen::platform {

namespace {

std::atomic<std::size_t> keptRoom{0};  // what keepRoomFor asked for since the last release

}  // namespace

void HeapRelease::returnFreeMemory() {
#if defined(__GLIBC__)
    // glibc's own pad again (128 KiB): the tops of the arenas other than the main one are trimmed
    // only as blocks next to them are freed, each down to the pad, which malloc_trim leaves alone.
    // With the room for one large picture kept after every session, each streaming thread's arena
    // held up to 40 MB of it: session_cycles_bench grew 92 -> 159 MB over 100 sessions.
    if (keptRoom.exchange(0) != 0) mallopt(M_TOP_PAD, 128 << 10);
    malloc_trim(0);
#endif
}

void HeapRelease::keepRoomFor(std::size_t bytes) {
#if defined(__GLIBC__)
    if (keptRoom.exchange(bytes) == bytes) return;
    // Setting the pad ends glibc's own rule that moves its threshold for mapping a block on its own
    // up to the largest block freed (at most 32 MiB); without it each picture of 128 KiB or more
    // would be mapped afresh (+12 s of CPU a minute at 720p60). The threshold is set to that
    // largest value instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, int(bytes));
#else
    (void)bytes;
#endif
}

}  // namespace korvalen::platform
