#pragma once
// RTCP packets written by hand for the tests of what reads them.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvalen::test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(uint8_t(v >> shift));
}

// An RTCP packet of type with the given body (32-bit words); count goes into the header's low bits.
inline Bytes packet(uint8_t type, std::initializer_list<uint32_t> words, uint8_t count = 0) {
    Bytes b{uint8_t(0x80 | count), type, 0, uint8_t(words.size())};
    for (uint32_t w : words) put32(b, w);
    return b;
}

}  // namespace korvalen::test
