// Which pieces out of the SCTP decoder make one data-channel message.
#include "webrtc/sctp_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace korvalen::webrtc;
using Piece = SctpMessageTracker::Piece;

namespace {

struct Chunk {
    uint32_t tsn;
    uint16_t stream, ssn;
    uint8_t flags;  // 0x04 unordered, 0x02 begin, 0x01 end
    size_t bytes;
    uint8_t type = 0;  // 0 DATA, 64 I-DATA
};

void put16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// One SCTP packet: the common header, then the chunks, each padded to four bytes.
std::vector<uint8_t> packet(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out(12, 0);
    for (const Chunk& c : chunks) {
        out.push_back(c.type);
        out.push_back(c.flags);
        put16(out, uint16_t(16 + c.bytes));
        put32(out, c.tsn);
        put16(out, c.stream);
        put16(out, c.ssn);
        put32(out, 51);  // a string
        out.insert(out.end(), c.bytes, uint8_t('x'));
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

void observe(SctpMessageTracker& tracker, const std::vector<Chunk>& chunks) {
    const auto bytes = packet(chunks);
    tracker.observe(bytes.data(), bytes.size());
}

TEST(SctpMessageTracker, PiecesOfOneMessageAreJoinedAndWholeOnesPass) {
    SctpMessageTracker tracker;
    // Stream 1: a 10-byte message; then 2,500 bytes in three chunks over two packets, one chunk
    // retransmitted; then a small one. Stream 3 has its own numbering.
    observe(tracker, {{100, 1, 0, 0x03, 10}, {101, 1, 1, 0x02, 1000}, {102, 1, 1, 0x00, 1000}});
    observe(tracker, {{102, 1, 1, 0x00, 1000}, {103, 1, 1, 0x01, 500}, {104, 3, 0, 0x03, 7}, {105, 1, 2, 0x03, 4}});
    EXPECT_EQ(tracker.piece(1, 10), Piece::Pass);
    EXPECT_EQ(tracker.piece(3, 7), Piece::Pass);
    EXPECT_EQ(tracker.piece(1, 2000), Piece::Hold);  // the decoder's partial delivery
    EXPECT_EQ(tracker.piece(1, 500), Piece::Whole);
    EXPECT_EQ(tracker.piece(1, 4), Piece::Pass);
}

TEST(SctpMessageTracker, APieceBeforeTheMessageEndedIsHeld) {
    SctpMessageTracker tracker;
    observe(tracker, {{1, 0, 0, 0x02, 1200}, {2, 0, 0, 0x00, 1200}});
    EXPECT_EQ(tracker.piece(0, 2400), Piece::Hold);
    observe(tracker, {{3, 0, 0, 0x01, 100}});
    EXPECT_EQ(tracker.piece(0, 100), Piece::Whole);
}

TEST(SctpMessageTracker, AMessageOverTheLimitIsDroppedPieceByPieceAndTheNextOnePasses) {
    SctpMessageTracker tracker;
    constexpr size_t kChunk = 60000;
    const size_t chunks = SctpMessageTracker::kMaxMessageBytes / kChunk + 2;
    for (size_t i = 0; i < chunks; ++i)
        observe(tracker, {{uint32_t(10 + i), 2, 0, uint8_t((i == 0 ? 0x02 : 0) | (i + 1 == chunks ? 0x01 : 0)), kChunk}});
    observe(tracker, {{uint32_t(10 + chunks), 2, 1, 0x03, 5}});
    std::vector<Piece> pieces;
    for (size_t i = 0; i < chunks; ++i) pieces.push_back(tracker.piece(2, kChunk));
    EXPECT_EQ(pieces.front(), Piece::Hold);
    EXPECT_EQ(pieces.back(), Piece::Drop);
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), Piece::Drop), 2);  // from the one past the limit
    EXPECT_EQ(tracker.piece(2, 5), Piece::Pass);
}

TEST(SctpMessageTracker, WhatItCannotFollowPassesAsTheDecoderGivesIt) {
    SctpMessageTracker tracker;
    observe(tracker, {{1, 4, 0, 0x07, 10}});                  // unordered
    observe(tracker, {{2, 5, 0, 0x03, 10, uint8_t(64)}});    // I-DATA
    EXPECT_EQ(tracker.piece(4, 10), Piece::Pass);
    EXPECT_EQ(tracker.piece(5, 10), Piece::Pass);
    EXPECT_EQ(tracker.piece(6, 10), Piece::Pass);  // never seen going in
    // Malformed packets are read up to where they stop making sense, and nothing crashes.
    for (size_t size : {size_t(0), size_t(5), size_t(12), size_t(15), size_t(20)}) {
        auto bytes = packet({{7, 7, 0, 0x03, 40}});
        bytes.resize(std::min(bytes.size(), size));
        tracker.observe(bytes.data(), bytes.size());
    }
    // Chunks that the SCTP stack would drop are noted within bounds: past them a stream passes.
    for (uint32_t i = 0; i <= SctpMessageTracker::kMaxNotedChunks; ++i) observe(tracker, {{1000 + i, 9, uint16_t(1 + i % 100), 0x00, 1}});
    observe(tracker, {{900, 9, 0, 0x02, 70000}});
    EXPECT_EQ(tracker.piece(9, 66000), Piece::Pass);
    for (uint16_t stream = 100; stream < 100 + SctpMessageTracker::kMaxStreams; ++stream) observe(tracker, {{5, stream, 3, 0x00, 1}});
    observe(tracker, {{6, 200, 0, 0x02, 10}});
    EXPECT_EQ(tracker.piece(200, 10), Piece::Pass);
    auto lying = packet({{8, 8, 0, 0x03, 40}});
    lying[14] = 0xff;  // a chunk length past the packet's end
    tracker.observe(lying.data(), lying.size());
    EXPECT_EQ(tracker.piece(8, 40), Piece::Pass);
}

TEST(SctpMessageTracker, AStreamThatTurnsUnorderedMidMessageDropsWhatWasKept) {
    SctpMessageTracker tracker;
    observe(tracker, {{1, 2, 0, 0x02, 2000}, {2, 2, 0, 0x01, 500}});
    EXPECT_EQ(tracker.piece(2, 1500), Piece::Hold);
    observe(tracker, {{3, 2, 0, 0x07, 10}});  // unordered: the stream is no longer followed
    EXPECT_EQ(tracker.piece(2, 1000), Piece::Drop);
    EXPECT_EQ(tracker.piece(2, 10), Piece::Pass);
}

}  // namespace

// The decoder's two ways with a message over its partial delivery point: in pieces (GStreamer 1.22
// and 1.26.2 alike, 66,000 bytes each) they are joined once; whole (a decoder that joins them
// itself) it passes as it is, never held to be joined a second time.
TEST(SctpMessageTracker, AMessageInPiecesIsJoinedOnceAndAWholeOnePassesAsItIs) {
    const size_t bytes = 200'000, chunkBytes = 1'200;
    const struct {
        const char* name;
        std::vector<size_t> pieces;
        std::vector<Piece> expected;
    } cases[] = {
        {"in pieces", {66'000, 66'000, 66'000, 2'000}, {Piece::Hold, Piece::Hold, Piece::Hold, Piece::Whole}},
        {"whole", {bytes}, {Piece::Pass}},
    };
    for (const auto& c : cases) {
        SctpMessageTracker tracker;
        uint32_t tsn = 1;
        for (size_t at = 0; at < bytes; at += chunkBytes) {
            const size_t size = std::min(chunkBytes, bytes - at);
            const uint8_t flags = uint8_t((at == 0 ? 0x02 : 0) | (at + size == bytes ? 0x01 : 0));
            observe(tracker, {{tsn++, 1, 0, flags, size}});
        }
        observe(tracker, {{tsn++, 1, 1, 0x03, 5}});  // the next message
        std::vector<Piece> got;
        for (size_t piece : c.pieces) got.push_back(tracker.piece(1, piece));
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(tracker.piece(1, 5), Piece::Pass) << c.name;
    }
}
