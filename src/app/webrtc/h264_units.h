#pragma once
// The H.264 NAL units a received stream may bring to the parser: slices (1, 5) and the parameter
// sets they refer to (7, 8); every other unit is dropped before h264parse sees it. A picture needs
// nothing else, and the parser's other code paths are the ones outside input breaks: h264parse
// 1.22 frees a subset SPS (15) it failed to read twice (SIGSEGV within 2-3 s of such units at
// 300 packets/s); SVC and MVC units (14, 20) open the same extension readers; SEI (6) is a
// parser of its own for side data no decoder here uses; data partitions (2-4) belong to a profile
// no sender uses and no decoder here decodes. The depayloader hands over Annex B access units
// (`streamCaps`), so units aggregated (STAP-A) or fragmented (FU-A) in RTP reach this filter one
// by one, split on start codes exactly as the parser splits them.
//
// The depayloader is guarded too: it takes only RTP payloads of the three forms a sender uses (a
// single unit, STAP-A, FU-A) that are whole (a STAP-A whose sizes add up, an FU-A fragment of a
// used unit with its header); rtph264depay 1.22 writes through a null pointer after an FU-A start,
// an empty payload and an FU-A fragment of another type (found by the fuzz target).
//
// Threads: the probe runs on the chain's streaming thread; the rest are pure functions.

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalen::webrtc {

class H264Units {
public:
    // Whether a unit of this header byte reaches the parser.
    static bool used(uint8_t header);
    // Whether an RTP payload reaches the depayloader.
    static bool payloadUsed(const uint8_t* payload, size_t size);
    // The depayloader's output the filter reads: byte-stream access units.
    static GstCaps* streamCaps();
    // The buffer with the units the parser never sees taken out: the same buffer when all are
    // kept, null when none is.
    static GstBuffer* keepUsed(GstBuffer* buffer);
    // Drops the RTP packets whose payload is not used before the depayloader sees them.
    static void guardDepayloader(GstElement* depayloader);
    // What goes between the depayloader and the decoder: a caps filter for streamCaps and
    // h264parse, whose sink pad keeps only the units used. Floating references, in link order.
    static std::vector<GstElement*> makeParser();
};

}  // namespace korvalen::webrtc
