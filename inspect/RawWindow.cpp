/*
 * Moves a window of raw bytes between a disk and memory, and saves such bytes to a plain file. The
 * device transfers run chunk by chunk, go on past a failed chunk and report the first failure at
 * the end. The file dump works the other way and stops at its first error. DumpTargetRefusal
 * judges a target by name beforehand, while DumpBytesToFile checks again on the file it has
 * actually opened.
 */
#include "inspect/RawWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts the chunks already finished, so it stays below 100 while chunks remain: the 8 chunks of 4
// MiB report 0, 12, 25 and so on up to 87.
int ChunkPercent(uint64_t k, uint64_t n) {
    return n == 0 ? 0 : static_cast<int>(k * 100 / n);
}

uint64_t ChunkCount(uint64_t nBytes) {
    return (nBytes + kRawChunkBytes - 1) / kRawChunkBytes;
}

// Keeps only the first failure, since later ones are often its consequence; bFailed is set even
// when the caller passed no place for the details.
void NoteFailure(IoResult* pFirstFailure, bool& bFailed, const IoResult& r) {
    if (!bFailed && pFirstFailure)
        *pFirstFailure = r;
    bFailed = true;
}

} // namespace

uint64_t RawWindowBytes(int nBufferIndex) {
    switch (nBufferIndex) {
    case 0:
        return 1 * kMiB;
    case 1:
        return 2 * kMiB;
    case 2:
        return 4 * kMiB;
    default:
        return 0;
    }
}

bool ReadRawWindow(BlockDevice& device, uint64_t nOffset, uint8_t* pBuffer, uint64_t nBytes,
                   const RawProgressFn& fnProgress, IoResult* pFirstFailure) {
    bool bFailed = false;
    const uint64_t n = ChunkCount(nBytes);
    for (uint64_t k = 0; k < n; ++k) {
        if (fnProgress)
            fnProgress(ChunkPercent(k, n));
        const uint64_t nAt = k * kRawChunkBytes;
        // Full chunks except perhaps the last: a window of 0x90000 bytes moves 0x80000 and then
        // 0x10000.
        const uint64_t nLen = std::min(kRawChunkBytes, nBytes - nAt);
        IoResult r = device.Read(nOffset + nAt, pBuffer + nAt, nLen);
        if (!r.Complete(nLen))
            NoteFailure(pFirstFailure, bFailed, r);
    }
    return !bFailed;
}

RawCommitResult WriteRawWindow(BlockDevice& device, uint64_t nOffset, const uint8_t* pView,
                               uint64_t nViewBytes, uint64_t nBufferBytes, const RawProgressFn& fnProgress,
                               IoResult* pFirstFailure) {
    // Checked before anything is allocated or copied, so a view of the wrong size never reaches
    // the device.
    if (!pView || nBufferBytes == 0 || nViewBytes != nBufferBytes)
        return RawCommitResult::ViewMismatch;
    // O_DIRECT needs an aligned source; the view's own copy is an ordinary allocation.
    AlignedBuffer buffer(nBufferBytes);
    if (buffer.empty()) {
        if (pFirstFailure)
            *pFirstFailure = IoResult{0, ENOMEM};
        return RawCommitResult::WriteFailed;
    }
    std::memcpy(buffer.data(), pView, nBufferBytes);
    bool bFailed = false;
    const uint64_t n = ChunkCount(nBufferBytes);
    for (uint64_t k = 0; k < n; ++k) {
        if (fnProgress)
            fnProgress(ChunkPercent(k, n));
        const uint64_t nAt = k * kRawChunkBytes;
        const uint64_t nLen = std::min(kRawChunkBytes, nBufferBytes - nAt);
        IoResult r = device.Write(nOffset + nAt, buffer.data() + nAt, nLen);
        if (!r.Complete(nLen))
            NoteFailure(pFirstFailure, bFailed, r);
    }
    // The flush runs even after a failed chunk, so the chunks that did go through are still
    // flushed. Its error is reported only when no chunk failed earlier.
    if (int nErr = device.Flush(); nErr != 0)
        NoteFailure(pFirstFailure, bFailed, IoResult{0, nErr});
    return bFailed ? RawCommitResult::WriteFailed : RawCommitResult::Written;
}

std::string DumpTargetRefusal(const std::string& strPath, const std::string& strSource) {
    // lstat looks at the name itself; stat would follow a symbolic link and the link test below
    // could never match.
    struct stat target {};
    if (::lstat(strPath.c_str(), &target) != 0)
        return {}; // a new file (or a folder that does not exist, which the write reports)
    if (S_ISBLK(target.st_mode) || S_ISCHR(target.st_mode))
        return strPath + " is a device: a dump is only written to a plain file.";
    if (S_ISDIR(target.st_mode))
        return strPath + " is a folder: name a file to write the dump to.";
    if (S_ISLNK(target.st_mode))
        return strPath + " is a symbolic link: name the file itself.";
    if (!S_ISREG(target.st_mode))
        return strPath + " exists and is not a plain file.";
    struct stat source {};
    // Device and inode numbers also expose a hard link to the source, which has a different path.
    // When the source cannot be looked up, both comparisons are false and the target is allowed.
    const bool bSameNode = ::stat(strSource.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
                           source.st_ino == target.st_ino;
    char* pszTarget = ::realpath(strPath.c_str(), nullptr);
    char* pszSource = ::realpath(strSource.c_str(), nullptr);
    const bool bSamePath = pszTarget && pszSource && std::strcmp(pszTarget, pszSource) == 0;
    std::free(pszTarget);
    std::free(pszSource);
    if (bSameNode || bSamePath)
        return strPath + " is the disk being dumped: writing there would destroy what is read.";
    return {};
}

bool DumpBytesToFile(const std::string& strPath, const uint8_t* pData, uint64_t nBytes,
                     const RawProgressFn& fnProgress, int& nErrno) {
    nErrno = 0;
    // Opened without truncating, and without waiting for a reader should the name be a FIFO, so
    // that what turns out not to be a plain file (a disk node, a name swapped in since the caller
    // looked) is left as it was; a symbolic link is not followed.
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        nErrno = errno;
        return false;
    }
    struct stat st {};
    // The type is tested on the open descriptor, so the name cannot be exchanged between the test
    // and the truncation. Emptying the file comes last, after it is known to be a plain one.
    if (::fstat(fd, &st) != 0)
        nErrno = errno;
    else if (!S_ISREG(st.st_mode))
        nErrno = EINVAL;
    else if (::ftruncate(fd, 0) != 0)
        nErrno = errno;
    if (nErrno != 0) {
        ::close(fd);
        return false;
    }
    uint64_t nWritten = 0;
    while (nWritten < nBytes && nErrno == 0) {
        if (fnProgress)
            fnProgress(static_cast<int>(nWritten * 100 / nBytes));
        uint64_t nChunk = std::min(kRawChunkBytes, nBytes - nWritten);
        uint64_t nDone = 0;
        // write may take fewer bytes than asked, so the rest is offered again, and an interrupted
        // call is repeated. A result of 0 becomes EIO, as the loop would otherwise never end.
        while (nDone < nChunk) {
            ssize_t r = ::write(fd, pData + nWritten + nDone, nChunk - nDone);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                nErrno = r < 0 ? errno : EIO;
                break;
            }
            nDone += static_cast<uint64_t>(r);
        }
        nWritten += nDone;
    }
    if (nErrno == 0 && ::fsync(fd) != 0)
        nErrno = errno;
    // The descriptor is closed whatever happened before, but a close error counts only if nothing
    // failed earlier, so nErrno names the first cause.
    if (::close(fd) != 0 && nErrno == 0)
        nErrno = errno;
    return nErrno == 0;
}
