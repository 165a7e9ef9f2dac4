#pragma once
// The parsers of outside input, each wrapped as one fuzz entry point. The same functions run
// under libFuzzer (tests/fuzz, clang build) and, over the stored corpus and regression inputs,
// in the normal test run (tests/unit/fuzz_replay_test.cpp). An entry point aborts when the
// parser breaks one of its promises; sanitizers catch the rest.

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvalen::fuzz {

struct Target {
    const char* name;  // also the folder name under tests/fuzz/corpus and tests/fuzz/regressions
    int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const Target> targets();
const Target* findTarget(const char* name);

}  // namespace korvalen::fuzz
