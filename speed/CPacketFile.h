#pragma once

#include "device/BlockDevice.h"

#include <memory>
#include <string>

// "TMP.DAT" of the file-mode packet test: an ordinary file on the card's file system, read and
// written with O_DIRECT so the figures are the medium's, not the page cache's. Unlike a disk it
// grows as it is written. File systems that refuse O_DIRECT get buffered I/O with the written
// data synced and dropped from the cache, for the same reason.
class CPacketFile : public BlockDevice {
  public:
    // bCreate: open for reading and writing, creating the file when missing (never truncating it);
    // otherwise open an existing file for reading. nullptr with the errno on failure.
    static std::unique_ptr<CPacketFile> Open(const std::string& strPath, bool bCreate, int& nErrno);
    ~CPacketFile() override;

    CPacketFile(const CPacketFile&) = delete;
    CPacketFile& operator=(const CPacketFile&) = delete;

    uint64_t Size() const override;
    uint32_t SectorSize() const override { return 512; }
    IoResult Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) override;
    IoResult Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) override;
    int Flush() override;

    bool IsBuffered() const { return !m_bDirect; }
    int Descriptor() const { return m_nFd; }

  private:
    CPacketFile() = default;

    int m_nFd = -1;
    bool m_bDirect = false;
};
