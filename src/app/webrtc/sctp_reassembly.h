#pragma once
// Whole data-channel messages out of webrtcbin's SCTP decoder. Its SCTP stack hands a message
// longer than its partial delivery point (64 KiB) up in pieces, and nothing joins them again
// (GStreamer 1.22 and 1.26.2 alike, measured; no fix upstream that we know of): a 70,000-byte
// clipboard text from the agent reached the channel as two messages of 66,000 and 4,030 bytes,
// neither of them valid JSON. The SCTP packets going into the decoder say
// where each message begins and ends (the B and E flags of its DATA chunks), so the pieces coming
// out are joined here, before the data channel sees them. The rule is its own probe of the fault:
// a piece that is the whole message passes as it is, so a decoder that joins them itself is never
// joined after.
//
// Threads: packets are observed on the decoder's input streaming thread, pieces come out on the
// task of each stream's output pad; the tracker is guarded by the attachment's mutex.

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

namespace korvalen::webrtc {

// Which pieces make one message: a pure tracker, fed with the packets and asked about the pieces.
class SctpMessageTracker {
public:
    // The largest message joined: what the offer advertises as a=max-message-size. 1 MiB holds a
    // clipboard of 350,000 Chinese characters; a longer message is dropped whole, so that what one
    // peer sends never holds more than this per stream.
    static constexpr uint64_t kMaxMessageBytes = 1024 * 1024;
    // What is noted ahead of the pieces is bounded: chunks that the SCTP stack would drop (far
    // outside its window, say) are seen here first. Per stream at most kMaxNotedChunks chunks (a
    // 1 MiB message in 1,200-byte chunks is 874), and at most kMaxStreams streams; past that a
    // stream's messages pass as the decoder gives them.
    static constexpr size_t kMaxNotedChunks = 8192;
    static constexpr size_t kMaxStreams = 64;

    // One SCTP packet (common header and chunks). Ordered DATA chunks are noted per stream and
    // stream sequence number; anything else (I-DATA, unordered chunks) turns joining off for the
    // stream it names, so its messages pass as the decoder gives them.
    void observe(const uint8_t* packet, size_t size);

    enum class Piece {
        Pass,  // a whole message as it is: hand it on
        Hold,  // more of this message follows: keep it
        Whole, // the last piece: hand on what was kept with it, as one message
        Drop,  // a piece of a message over kMaxMessageBytes: drop it and what was kept
    };
    // The next piece out of the decoder on stream, of size bytes. Messages come out of a stream in
    // the order of their sequence numbers.
    Piece piece(uint16_t stream, size_t size);

private:
    struct Message {
        uint32_t firstTsn = 0, lastTsn = 0;
        bool begun = false, ended = false;
        uint64_t bytes = 0;
        std::set<uint32_t> tsns;  // the chunks seen, once each (a retransmission repeats one)
        bool complete() const { return begun && ended && tsns.size() == size_t(lastTsn - firstTsn) + 1; }
    };
    struct Stream {
        std::map<uint16_t, Message> messages;  // by stream sequence number, not yet handed on
        uint16_t next = 0;                     // the sequence number of the next message out
        uint64_t held = 0;                     // bytes of its pieces so far
        bool keeping = false;                  // pieces of it are kept (a piece may be empty)
        size_t chunks = 0;                     // noted in messages, all of them
        bool off = false;
    };
    void chunk(uint16_t stream, uint16_t ssn, uint32_t tsn, uint8_t flags, uint64_t bytes);
    std::map<uint16_t, Stream> _streams;
};

class SctpReassembly {
public:
    // Joins the pieces of every message that passes through sctpdec, for the element's lifetime.
    static void attach(GstElement* sctpdec);
};

}  // namespace korvalen::webrtc
