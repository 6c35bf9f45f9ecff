#include "recover/JpegRejoin.h"

#include "recover/JpegWalk.h"

#include <algorithm>

namespace {

// True when the first nHead bytes of the image end inside entropy-coded data, where a file
// system would have cut it.
bool EndsInScanData(const uint8_t* p, size_t nHead) {
    JpegWalkState walk;
    size_t nConsumed = 0;
    return WalkJpeg(walk, p, nHead, nConsumed) == WALK_MORE && walk.eStep == JpegWalkState::Entropy &&
           walk.nPos == nHead;
}

// Length of the entropy-coded data in p..n up to and including the image's end marker, or 0
// when the structure breaks or no end marker comes.
uint64_t ScanDataToEnd(const uint8_t* p, size_t n) {
    JpegWalkState walk;
    walk.eStep = JpegWalkState::Entropy;
    walk.nPos = 0;
    size_t nConsumed = 0;
    return WalkJpeg(walk, p, n, nConsumed) == WALK_END ? walk.nImageLength : 0;
}

} // namespace

std::vector<IMAGE_EXTENT> RejoinJpeg(uint64_t nStart, const uint8_t* pData, size_t nBytes,
                                     const JPEG_DECODE& decode, const CLUSTER_GRID& grid,
                                     const DiskReader& read, CRunControl& control,
                                     const REJOIN_LIMITS& limits) {
    const uint64_t cs = grid.nClusterBytes;
    if (cs == 0 || nBytes < 4 || nBytes > limits.nMaxImageBytes || decode.bWhole || !decode.bHeaderRead)
        return {};
    const uint64_t nBad = decode.nFirstBad;
    // Cluster ends after the image's first byte, up to where decoding failed, nearest first.
    std::vector<uint64_t> breaks;
    // The decoder reads a little ahead of what it has decoded, and it notices a wrong byte only
    // some way after it: the break may lie up to a cluster after where it complained.
    uint64_t nLast = nStart + std::min<uint64_t>(nBad + cs, nBytes);
    if (nLast < grid.nBase)
        return {};
    for (uint64_t b = grid.nBase + (nLast - grid.nBase) / cs * cs;
         b > nStart && breaks.size() < limits.nMaxBreakBack; b -= cs) {
        breaks.push_back(b);
        if (b < cs)
            break;
    }
    if (breaks.empty())
        return {};
    // One read covers every continuation tried: from the first cluster after the lowest break to
    // the largest gap past the highest, plus room for the rest of the photo.
    const uint64_t nFrom = breaks.back() + cs;
    const uint64_t nRest =
        std::min(limits.nMaxRestBytes,
                 limits.nMaxImageBytes - std::min<uint64_t>(limits.nMaxImageBytes, breaks.back() - nStart));
    const uint64_t nSpan = (breaks.front() - breaks.back()) + limits.nMaxGapBytes + nRest;
    std::vector<uint8_t> after;
    if (!read(nFrom, static_cast<size_t>(nSpan), after) || after.empty())
        return {};
    const auto tEnd = control.Clock().Now() + limits.tBudget;
    size_t nDecodes = 0;
    std::vector<uint8_t> joined;
    for (uint64_t b : breaks) {
        uint64_t nHead = b - nStart;
        if (!EndsInScanData(pData, static_cast<size_t>(nHead)))
            continue;
        for (uint64_t c = b + cs; c <= b + limits.nMaxGapBytes && c - nFrom < after.size(); c += cs) {
            if (control.StopRequested() || nDecodes >= limits.nMaxDecodes || control.Clock().Now() > tEnd)
                return {};
            const uint8_t* pTail = after.data() + (c - nFrom);
            size_t nTail = after.size() - static_cast<size_t>(c - nFrom);
            // The start of another photo is never this one's continuation.
            if (nTail >= 2 && pTail[0] == 0xFF && pTail[1] == 0xD8)
                continue;
            uint64_t nTailLength =
                ScanDataToEnd(pTail, std::min<size_t>(nTail, limits.nMaxImageBytes - nHead));
            if (nTailLength == 0)
                continue;
            joined.assign(pData, pData + nHead);
            joined.insert(joined.end(), pTail, pTail + nTailLength);
            ++nDecodes;
            if (DecodeJpeg(joined.data(), joined.size()).bWhole)
                return {{nStart, nHead}, {c, nTailLength}};
        }
    }
    return {};
}
