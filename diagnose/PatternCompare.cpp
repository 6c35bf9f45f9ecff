#include "diagnose/PatternCompare.h"

#include <cstring>

namespace {

typedef uint64_t V32 __attribute__((vector_size(32)));

} // namespace

// One read of the block, 128 bytes per step, XOR against the pattern and OR together; the result
// is looked at once at the end (a differing block is rare, so an early exit buys nothing). Built for AVX2
// where the processor has it (the loader picks the variant), so it keeps up with the library's memcmp while
// reading half as much memory.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
bool BlockMatchesPattern(const uint8_t* p, size_t n, uint8_t by) {
    const uint64_t nWord = 0x0101010101010101ull * by;
    const V32 pat = {nWord, nWord, nWord, nWord};
    V32 acc = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        V32 a, b, c, d;
        std::memcpy(&a, p + i, 32);
        std::memcpy(&b, p + i + 32, 32);
        std::memcpy(&c, p + i + 64, 32);
        std::memcpy(&d, p + i + 96, 32);
        acc |= (a ^ pat) | (b ^ pat) | (c ^ pat) | (d ^ pat);
    }
    if ((acc[0] | acc[1] | acc[2] | acc[3]) != 0)
        return false;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != nWord)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != by)
            return false;
    return true;
}
