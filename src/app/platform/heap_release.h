#pragma once
// What the allocator gives back to the system, and when.
//
// returnFreeMemory(): gives the allocator's free memory back. A closed connection frees its
// pipeline's buffers in the arenas of the threads that used them; glibc keeps most of those
// pages, so without this the resident size of a long-running process climbs with every session
// while its heap in use stays flat.
//
// keepRoomFor(bytes): keeps that much free at the top of each heap instead of handing it back
// as soon as it is free. A packed 3840x2160 picture is 33 MB; glibc returned each one to the
// system when the UI thread freed it, so the next was page-faulted in afresh: 26 ms to make and
// fill one against 0.5 ms at 1920x1080, and at 2160p60 3 % of the pictures were never decoded
// (send -> presented p50 66 ms; with the room kept, every picture and 21 ms).
//
// The room is kept until the next returnFreeMemory(), which a closed session's pipeline calls:
// ask for it again for each large picture (a call that changes nothing costs an atomic exchange).
//
// Both are no-ops where the C library has no such calls.

#include <cstddef>

namespace korvalen::platform {

class HeapRelease {
public:
    static void returnFreeMemory();
    static void keepRoomFor(std::size_t bytes);
};

}  // namespace korvalen::platform
