#pragma once

#include "recover/FindTypes.h"

#include <cstdint>
#include <string>

// One photo found on the disk. Passed by value with the found event, so the receiver owns it.
struct FoundImage {
    uint64_t nStart = 0;  // byte offset of the sector where the image begins
    uint64_t nEnd = 0;    // byte offset just past the image's last byte
    std::string szName;   // "IMG_%d.<extension of eType>", numbered from 0 in each scan
    std::string szDevice; // the disk the image lies on (from ScanParams)
    FIND_TYPE eType = FIND_JPEG;
    FIND_STATUS eStatus = FIND_UNCHECKED; // set by the check that follows the find
    uint64_t nDamagedFrom = 0;            // with FIND_DAMAGED: the sound bytes from nStart

    uint64_t Size() const { return nEnd - nStart; }
};
