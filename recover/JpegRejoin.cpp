#include "recover/JpegRejoin.h"

#include "recover/JpegWalk.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

struct CHECK_ERROR {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr pInfo) {
    std::longjmp(reinterpret_cast<CHECK_ERROR*>(pInfo->err)->jump, 1);
}

// Warnings (level -1) are corrupt data; trace messages (level >= 0) are not.
void OnMessage(j_common_ptr pInfo, int nLevel) {
    if (nLevel < 0)
        OnError(pInfo);
}

} // namespace

uint64_t FirstBadByte(const uint8_t* pData, size_t nBytes) {
    if (nBytes < 4)
        return 0;
    jpeg_decompress_struct info{};
    CHECK_ERROR err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnError;
    err.mgr.emit_message = OnMessage;
    JSAMPARRAY rows = nullptr;
    // Nothing with a destructor may live between setjmp and a longjmp to it.
    if (setjmp(err.jump)) {
        uint64_t nRead = info.src ? nBytes - info.src->bytes_in_buffer : 0;
        jpeg_destroy_decompress(&info);
        return nRead;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, pData, static_cast<unsigned long>(nBytes));
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                     info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return kDecodesWhole;
}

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

bool RejoinJpeg(FoundImage& image, const std::vector<uint8_t>& data, const CLUSTER_GRID& grid,
                const DiskReader& read, CRunControl& control, const REJOIN_LIMITS& limits) {
    const uint64_t cs = grid.nClusterBytes;
    if (cs == 0 || data.size() < 4 || data.size() > limits.nMaxImageBytes)
        return false;
    uint64_t nBad = FirstBadByte(data.data(), data.size());
    if (nBad == kDecodesWhole)
        return false;
    const uint64_t nStart = image.nStart;
    // Cluster ends after the image's first byte, up to where decoding failed, nearest first.
    std::vector<uint64_t> breaks;
    // The decoder reads a little ahead of what it has decoded, and it notices a wrong byte only
    // some way after it: the break may lie up to a cluster after where it complained.
    uint64_t nLast = nStart + std::min<uint64_t>(nBad + cs, data.size());
    if (nLast < grid.nBase)
        return false;
    for (uint64_t b = grid.nBase + (nLast - grid.nBase) / cs * cs;
         b > nStart && breaks.size() < limits.nMaxBreakBack; b -= cs) {
        breaks.push_back(b);
        if (b < cs)
            break;
    }
    if (breaks.empty())
        return false;
    // One read covers every continuation tried: from the first cluster after the lowest break to
    // the largest gap past the highest, plus room for the rest of the photo.
    const uint64_t nFrom = breaks.back() + cs;
    const uint64_t nRest =
        std::min(limits.nMaxRestBytes,
                 limits.nMaxImageBytes - std::min<uint64_t>(limits.nMaxImageBytes, breaks.back() - nStart));
    const uint64_t nSpan = (breaks.front() - breaks.back()) + limits.nMaxGapBytes + nRest;
    std::vector<uint8_t> after;
    if (!read(nFrom, static_cast<size_t>(nSpan), after) || after.empty())
        return false;
    const auto tEnd = control.Clock().Now() + limits.tBudget;
    size_t nDecodes = 0;
    std::vector<uint8_t> joined;
    for (uint64_t b : breaks) {
        uint64_t nHead = b - nStart;
        if (!EndsInScanData(data.data(), static_cast<size_t>(nHead)))
            continue;
        for (uint64_t c = b + cs; c <= b + limits.nMaxGapBytes && c - nFrom < after.size(); c += cs) {
            if (control.StopRequested() || nDecodes >= limits.nMaxDecodes || control.Clock().Now() > tEnd)
                return false;
            const uint8_t* pTail = after.data() + (c - nFrom);
            size_t nTail = after.size() - static_cast<size_t>(c - nFrom);
            // The start of another photo is never this one's continuation.
            if (nTail >= 2 && pTail[0] == 0xFF && pTail[1] == 0xD8)
                continue;
            uint64_t nTailLength =
                ScanDataToEnd(pTail, std::min<size_t>(nTail, limits.nMaxImageBytes - nHead));
            if (nTailLength == 0)
                continue;
            joined.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(nHead));
            joined.insert(joined.end(), pTail, pTail + nTailLength);
            ++nDecodes;
            if (FirstBadByte(joined.data(), joined.size()) != kDecodesWhole)
                continue;
            image.extents = {{nStart, nHead}, {c, nTailLength}};
            image.nEnd = c + nTailLength;
            image.bRejoined = true;
            return true;
        }
    }
    return false;
}
