#include "recover/CopyEngine.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t nBytes) {
    while (nBytes > 0) {
        ssize_t n = ::write(fd, p, nBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        nBytes -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int CopyThreadProc(const CopyParams& params, BlockDevice& source, CRunControl& control) {
    RUN_PROGRESS& progress = control.Progress();
    uint32_t nSector = source.SectorSize();
    if (nSector == 0)
        return -1;
    if (params.nSize == 0)
        return 0;
    // A step is a whole number of sectors even on disks whose sectors do not divide 256 KiB.
    size_t nStepMax = (kCopyStepBytes + nSector - 1) / nSector * nSector;
    AlignedBuffer buffer(nStepMax);
    uint64_t nRemaining = params.nSize;
    // Reads start at the sector holding the first byte; the bytes before it are left out.
    uint64_t nPos = params.nOffset / nSector * nSector;
    size_t nSkip = static_cast<size_t>(params.nOffset - nPos);
    while (nRemaining > 0) {
        progress.nPercent = static_cast<int>((params.nSize - nRemaining) * 100 / params.nSize);
        progress.nPosition = nPos;
        size_t nWant = static_cast<size_t>(std::min<uint64_t>(nRemaining + nSkip, nStepMax));
        size_t nRead = (nWant + nSector - 1) / nSector * nSector;
        IoResult r = source.Read(nPos, buffer.data(), nRead);
        // The last sector may be cut by the end of an image file; only the image's bytes count.
        if (r.nErrno != 0 || r.nDone < nWant)
            return -1;
        size_t nChunk = nWant - nSkip;
        if (!WriteAll(params.hDest, buffer.data() + nSkip, nChunk))
            return -1;
        nRemaining -= nChunk;
        nPos += nRead;
        nSkip = 0;
    }
    return 0;
}
