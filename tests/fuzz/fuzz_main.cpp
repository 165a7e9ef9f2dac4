// libFuzzer entry: KORVALEN_FUZZ_TARGET names the entry point of fuzz_targets.cpp.
#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>

// Hands each libFuzzer input to one target, looked up by name on the first call and kept in a
// static afterwards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvalen::fuzz::Target* target = [] {
        const auto* found = korvalen::fuzz::findTarget(KORVALEN_FUZZ_TARGET);
        if (!found) {
            std::fprintf(stderr, "no fuzz target %s\n", KORVALEN_FUZZ_TARGET);
            // findTarget returns null for an unlisted name, which the call below would
            // dereference.
            std::abort();
        }
        return found;
    }();
    return target->run(data, size);
}
