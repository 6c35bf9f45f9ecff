#pragma once

#include <cstdint>
#include <string>

// One photo found on the disk. Passed by value with the found event, so the receiver owns it.
struct FoundImage {
    uint64_t nStart = 0;  // byte offset of the sector where the image begins
    uint64_t nEnd = 0;    // byte offset just past the image's last byte
    std::string szName;   // "IMG_%d.JPG", numbered from 0 in each scan
    std::string szDevice; // the disk the image lies on (from ScanParams)

    uint64_t Size() const { return nEnd - nStart; }
};
