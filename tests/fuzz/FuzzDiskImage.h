#pragma once

// Fuzz inputs that stand for a small disk: records of a 16-bit little-endian sector number and
// that sector's 512 bytes, on a 4 MiB disk of zeros. A mutation then changes the file system's
// tables, not how far apart they lie.

#include "recover/FsListing.h"
#include "tests/support/MemoryBlockDevice.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint64_t kFuzzDiskBytes = 4ull << 20;

inline void FillFuzzDisk(MemoryBlockDevice& dev, const uint8_t* pData, size_t nSize) {
    for (size_t i = 0; i + 2 <= nSize; i += 514) {
        uint64_t nSector = pData[i] | pData[i + 1] << 8;
        size_t nBytes = std::min<size_t>(512, nSize - i - 2);
        if ((nSector + 1) * 512 <= kFuzzDiskBytes)
            std::copy(pData + i + 2, pData + i + 2 + nBytes, dev.Data().begin() + nSector * 512);
    }
}

// False when two of the file's extents share a byte: its chain held a cluster twice, which only
// a looping table makes, and which could make a file of any size out of one cluster.
inline bool ExtentsApart(const FS_FILE& f) {
    std::vector<FS_EXTENT> sorted = f.extents;
    std::sort(sorted.begin(), sorted.end(),
              [](const FS_EXTENT& a, const FS_EXTENT& b) { return a.nOffset < b.nOffset; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1].End() > sorted[i].nOffset)
            return false;
    return true;
}
