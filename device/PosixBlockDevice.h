#pragma once

#include "device/BlockDevice.h"

#include <memory>
#include <string>

// pread/pwrite until every byte has moved, the call fails (nErrno) or the file ends (a read
// then stops short; a write that moves nothing reports ENOSPC).
IoResult ReadFully(int nFd, uint64_t nOffset, void* pBuffer, uint64_t nBytes);
IoResult WriteFully(int nFd, uint64_t nOffset, const void* pBuffer, uint64_t nBytes);

// A block device node or disk image file, read and written with O_DIRECT where the file system
// allows it. Image files on file systems that refuse O_DIRECT (tmpfs on older kernels, some
// FUSE mounts) fall back to buffered I/O with fdatasync after every write.
class PosixBlockDevice : public BlockDevice {
  public:
    enum OpenMode { ReadOnly, ReadWrite };

    // nullptr on failure, with the errno in nErrno. ReadWrite on a block device also takes
    // O_EXCL, so the open fails with EBUSY while a file system on the disk is mounted and no
    // mount can appear while the device is held; on an image file it takes an exclusive flock
    // (EBUSY while another writer holds one).
    static std::unique_ptr<PosixBlockDevice> Open(const std::string& strPath, OpenMode eMode, int& nErrno);
    ~PosixBlockDevice() override;

    PosixBlockDevice(const PosixBlockDevice&) = delete;
    PosixBlockDevice& operator=(const PosixBlockDevice&) = delete;

    uint64_t Size() const override { return m_nSize; }
    uint32_t SectorSize() const override { return m_nSectorSize; }
    IoResult Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) override;
    IoResult Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) override;
    int Flush() override;

    const std::string& Path() const { return m_strPath; }
    // True when O_DIRECT was refused and the device runs buffered (callers may say so once).
    bool IsBuffered() const { return !m_bDirect; }
    int Descriptor() const { return m_nFd; }

  private:
    PosixBlockDevice() = default;

    std::string m_strPath;
    int m_nFd = -1;
    bool m_bDirect = false;
    uint64_t m_nSize = 0;
    uint32_t m_nSectorSize = 512;
};
