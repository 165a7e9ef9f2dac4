#pragma once
// Gives the allocator's free memory back to the system. A closed connection frees its pipeline's
// buffers in the arenas of the threads that used them; glibc keeps most of those pages, so without
// this the resident size of a long-running process climbs with every session while its heap in
// use stays flat. A no-op where the C library has no such call.

namespace korvalen::platform {

class HeapRelease {
public:
    static void returnFreeMemory();
};

}  // namespace korvalen::platform
