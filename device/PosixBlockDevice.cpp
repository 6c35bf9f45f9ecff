/*
 * Opens a disk node or image file and moves bytes at given offsets, repeating short transfers
 * until done. Open tries O_DIRECT first and records in m_bDirect whether it was accepted; Write
 * later uses that to decide if it must sync. The object owns its descriptor, so a failed Open
 * closes it simply by returning.
 */
#include "device/PosixBlockDevice.h"

#include "device/DiskAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<PosixBlockDevice> PosixBlockDevice::Open(const std::string& strPath, OpenMode eMode,
                                                         int& nErrno) {
    nErrno = 0;
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0) {
        nErrno = errno;
        return nullptr;
    }
    bool bBlock = S_ISBLK(st.st_mode);
    // Other file types, such as directories and character devices, are refused before anything is
    // opened.
    if (!bBlock && !S_ISREG(st.st_mode)) {
        nErrno = ENOTBLK;
        return nullptr;
    }
    int nFlags = O_CLOEXEC | (eMode == ReadWrite ? O_RDWR : O_RDONLY);
    // Without O_CREAT, O_EXCL has a defined meaning only for block devices, so images get a lock
    // further down.
    if (eMode == ReadWrite && bBlock)
        nFlags |= O_EXCL;

    std::unique_ptr<PosixBlockDevice> pDev(new PosixBlockDevice());
    pDev->m_strPath = strPath;
    pDev->m_nFd = OpenDiskNode(strPath, nFlags | O_DIRECT, nErrno);
    pDev->m_bDirect = pDev->m_nFd >= 0;
    // EINVAL is how a file system refuses O_DIRECT. Any other error would come back without the
    // flag too, so it is reported as it is.
    if (pDev->m_nFd < 0 && nErrno == EINVAL)
        pDev->m_nFd = OpenDiskNode(strPath, nFlags, nErrno);
    if (pDev->m_nFd < 0)
        return nullptr;
    nErrno = 0;

    if (bBlock) {
        uint64_t nBytes = 0;
        int nSector = 0;
        if (::ioctl(pDev->m_nFd, BLKGETSIZE64, &nBytes) != 0 ||
            ::ioctl(pDev->m_nFd, BLKSSZGET, &nSector) != 0) {
            nErrno = errno;
            return nullptr;
        }
        pDev->m_nSize = nBytes;
        pDev->m_nSectorSize = nSector > 0 ? static_cast<uint32_t>(nSector) : 512;
    } else {
        // Asks the open descriptor again, as the path may have changed since the first stat.
        if (::fstat(pDev->m_nFd, &st) != 0) {
            nErrno = errno;
            return nullptr;
        }
        pDev->m_nSize = static_cast<uint64_t>(st.st_size);
        // An image has no O_EXCL: the lock keeps a second writer off it (EBUSY, as a held disk).
        if (eMode == ReadWrite && ::flock(pDev->m_nFd, LOCK_EX | LOCK_NB) != 0) {
            nErrno = errno == EWOULDBLOCK ? EBUSY : errno;
            return nullptr;
        }
    }
    return pDev;
}

PosixBlockDevice::~PosixBlockDevice() {
    if (m_nFd >= 0)
        ::close(m_nFd);
}

IoResult ReadFully(int nFd, uint64_t nOffset, void* pBuffer, uint64_t nBytes) {
    IoResult r;
    auto* p = static_cast<uint8_t*>(pBuffer);
    // nDone keeps what was moved before an error, and both the address and the offset continue
    // from there. A signal that interrupts the call only repeats it.
    while (r.nDone < nBytes) {
        ssize_t n = ::pread(nFd, p + r.nDone, nBytes - r.nDone, static_cast<off_t>(nOffset + r.nDone));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.nErrno = errno;
            break;
        }
        if (n == 0)
            break; // end of device
        r.nDone += static_cast<uint64_t>(n);
    }
    return r;
}

IoResult WriteFully(int nFd, uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
    IoResult r;
    auto* p = static_cast<const uint8_t*>(pBuffer);
    while (r.nDone < nBytes) {
        ssize_t n = ::pwrite(nFd, p + r.nDone, nBytes - r.nDone, static_cast<off_t>(nOffset + r.nDone));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.nErrno = errno;
            break;
        }
        // Treated as an error because repeating a write that moves nothing could loop forever.
        if (n == 0) {
            r.nErrno = ENOSPC;
            break;
        }
        r.nDone += static_cast<uint64_t>(n);
    }
    return r;
}

IoResult PosixBlockDevice::Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) {
    return ReadFully(m_nFd, nOffset, pBuffer, nBytes);
}

// Clips to the size found at open: with a size of 1000, 200 bytes at offset 900 become 100. The
// offset is tested first so that the subtraction cannot wrap. A clipped write shows in nDone, so
// callers must compare it with what they asked for.
IoResult PosixBlockDevice::Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
    // Never grow an image file: a write stops at the end like it does on a disk.
    if (nOffset >= m_nSize)
        nBytes = 0;
    else if (nBytes > m_nSize - nOffset)
        nBytes = m_nSize - nOffset;
    IoResult r = WriteFully(m_nFd, nOffset, pBuffer, nBytes);
    // In buffered mode a successful pwrite has only reached the page cache; syncing here brings
    // device errors out with the write that caused them.
    if (r.nErrno == 0 && !m_bDirect && r.nDone > 0 && ::fdatasync(m_nFd) != 0)
        r.nErrno = errno;
    return r;
}

int PosixBlockDevice::Flush() {
    return ::fdatasync(m_nFd) == 0 ? 0 : errno;
}
