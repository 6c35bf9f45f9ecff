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
    uint64_t nMaxGapBytes = 16ull << 20;   // other clusters passed over between two pieces
    uint64_t nMaxRestBytes = 16ull << 20;  // the second piece at most (photos this decoder cannot follow)
    uint32_t nMaxBreakBack = 16;           // cluster ends tried before where decoding failed
    uint64_t nMaxBackBytes = 16u << 10;    // how far before a fault a piece may have ended
    uint64_t nMaxImageBytes = 32ull << 20; // a longer photo is not pieced together
    size_t nMaxPieces = 32;
    size_t nMaxDecodes = 2000;   // whole-photo decodes (photos this decoder cannot follow)
    size_t nMaxTrials = 4000000; // continuations tried for one photo, all joins together
    std::chrono::milliseconds tBudget{20000};
};

// Runs of the disk that hold other files (sorted, merged): no photo continues inside them.
using ClaimedTest = std::function<bool(uint64_t nOffset)>;

// Reads nBytes at a byte offset of the disk (may come back shorter at its end); false on failure.
using DiskReader = std::function<bool(uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out)>;

// A carved photo at byte nStart of the disk, held in pData..nBytes, whose data stops making sense
// (decode, from DecodeJpeg of those bytes, is not whole): pieces it together from the clusters
// that follow. A baseline photo is followed block by block with a strict decoder (JpegEntropy.h)
// from its start: where its data breaks (a fault, or a cluster that begins another file or lies
// in a claimed run), the piece ended at one of the cluster ends shortly before, and the photo goes
// on at a later cluster, past whole clusters of other files. A continuation is taken when the
// blocks after the join decode without a fault and their DC values go on from those above and
// before them as a photo's do; then the photo is followed on from there, through as many pieces
// as it has, to its end marker. The joined photo must then decode whole with DecodeJpeg too.
// Other photos (progressive ones) are tried as two pieces joined where the whole decodes. Returns
// the pieces, or nothing when no continuation is found or the headers are unusable (no
// continuation can mend those). Bounded by limits and control's clock; stops early on a stop
// request. isClaimed may be empty.
std::vector<IMAGE_EXTENT> RejoinJpeg(uint64_t nStart, const uint8_t* pData, size_t nBytes,
                                     const JPEG_DECODE& decode, const CLUSTER_GRID& grid,
                                     const DiskReader& read, CRunControl& control,
                                     const REJOIN_LIMITS& limits = {}, const ClaimedTest& isClaimed = {});
