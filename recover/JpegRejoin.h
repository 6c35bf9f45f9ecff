#pragma once

#include "common/RunControl.h"
#include "recover/FoundImage.h"
#include "recover/JpegDecode.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// How the disk is cut into clusters: a fragment of a file ends, and the next one starts, at
// nBase + k * nClusterBytes.
struct CLUSTER_GRID {
    uint64_t nBase = 0;
    uint64_t nClusterBytes = 4096;
};

struct REJOIN_LIMITS {
    uint64_t nMaxGapBytes = 4ull << 20;    // other clusters passed over between the two pieces
    uint64_t nMaxRestBytes = 16ull << 20;  // the second piece at most
    uint32_t nMaxBreakBack = 16;           // cluster ends tried before where decoding failed
    uint64_t nMaxImageBytes = 32ull << 20; // a longer photo is not pieced together
    size_t nMaxDecodes = 2000;
    std::chrono::milliseconds tBudget{4000};
};

// Reads nBytes at a byte offset of the disk (may come back shorter at its end); false on failure.
using DiskReader = std::function<bool(uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out)>;

// A carved photo at byte nStart of the disk, held in pData..nBytes, whose data stops making sense
// (decode, from DecodeJpeg of those bytes, is not whole): looks for a cluster end at or shortly
// before that point and a cluster after it, past a gap of whole clusters, where the photo goes
// on, taking the first pair whose joined bytes walk to an end marker and decode whole. Returns
// the two pieces, or nothing when no continuation is found or the photo's headers are unusable
// (no continuation can mend those). Bounded by limits and control's clock; stops early on a stop
// request.
std::vector<IMAGE_EXTENT> RejoinJpeg(uint64_t nStart, const uint8_t* pData, size_t nBytes,
                                     const JPEG_DECODE& decode, const CLUSTER_GRID& grid,
                                     const DiskReader& read, CRunControl& control,
                                     const REJOIN_LIMITS& limits = {});
