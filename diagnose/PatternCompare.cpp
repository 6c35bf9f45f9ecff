#include "diagnose/PatternCompare.h"

#include <cstring>

bool BlockMatchesPattern(const uint8_t* p, size_t n, uint8_t by) {
    if (n == 0)
        return true;
    // All bytes equal the first one exactly when the block equals itself shifted by one byte;
    // memcmp is the library's vectorised loop, so this needs no hand-written SIMD.
    return p[0] == by && std::memcmp(p, p + 1, n - 1) == 0;
}
