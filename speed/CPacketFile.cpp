/*
 * Wraps one file descriptor as a block device and settles at open time whether transfers bypass
 * the page cache. That choice, kept in m_bDirect, decides whether Write must sync and drop its own
 * data.
 */
#include "speed/CPacketFile.h"

#include "device/PosixBlockDevice.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<CPacketFile> CPacketFile::Open(const std::string& strPath, bool bCreate, int& nErrno) {
    nErrno = 0;
    int nFlags = O_CLOEXEC | (bCreate ? (O_RDWR | O_CREAT) : O_RDONLY);
    std::unique_ptr<CPacketFile> pFile(new CPacketFile());
    pFile->m_nFd = ::open(strPath.c_str(), nFlags | O_DIRECT, 0644);
    pFile->m_bDirect = pFile->m_nFd >= 0;
    // EINVAL is how open reports a file system without O_DIRECT; any other error is final.
    // m_bDirect was set from the first attempt, so it stays false here.
    if (pFile->m_nFd < 0 && errno == EINVAL)
        pFile->m_nFd = ::open(strPath.c_str(), nFlags, 0644);
    if (pFile->m_nFd < 0) {
        nErrno = errno;
        return nullptr;
    }
    // Pages cached by earlier access would otherwise answer the reads at memory speed.
    if (!pFile->m_bDirect && !bCreate)
        ::posix_fadvise(pFile->m_nFd, 0, 0, POSIX_FADV_DONTNEED);
    return pFile;
}

CPacketFile::~CPacketFile() {
    if (m_nFd >= 0)
        ::close(m_nFd);
}

uint64_t CPacketFile::Size() const {
    struct stat st {};
    return ::fstat(m_nFd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

IoResult CPacketFile::Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) {
    return ReadFully(m_nFd, nOffset, pBuffer, nBytes);
}

IoResult CPacketFile::Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
    IoResult r = WriteFully(m_nFd, nOffset, pBuffer, nBytes);
    if (r.nErrno == 0 && !m_bDirect && r.nDone > 0) {
        // The sync comes first because dirty pages cannot be dropped, and its time counts within
        // this call. If it fails, nDone still holds the bytes handed over.
        if (::fdatasync(m_nFd) != 0)
            r.nErrno = errno;
        else
            ::posix_fadvise(m_nFd, static_cast<off_t>(nOffset), static_cast<off_t>(r.nDone),
                            POSIX_FADV_DONTNEED);
    }
    return r;
}

int CPacketFile::Flush() {
    return ::fdatasync(m_nFd) == 0 ? 0 : errno;
}
