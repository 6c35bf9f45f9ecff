#pragma once

#include <cstdint>

// One copy of a found image into a file. The caller opens and closes both ends.
struct CopyParams {
    int hDest = -1;       // destination file descriptor, written from its current position
    uint64_t nOffset = 0; // first byte on the source (any byte)
    uint64_t nSize = 0;   // bytes to copy
};
