#include "platform/heap_release.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvalen::platform {

void HeapRelease::returnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void HeapRelease::keepRoomFor(std::size_t bytes) {
#if defined(__GLIBC__)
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
