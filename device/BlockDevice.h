#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Outcome of one positional transfer. nDone counts the bytes actually moved; nErrno is the
// errno of the failing call (0 when the transfer stopped early only because the device ended).
// A transfer is a success only when it moved every byte that was asked for.
struct IoResult {
    uint64_t nDone = 0;
    int nErrno = 0;

    bool Complete(uint64_t nWanted) const { return nErrno == 0 && nDone == nWanted; }
};

// The one data source every engine reads and writes through: whole sectors at byte offsets.
// Offsets and lengths must be multiples of SectorSize(); a transfer that would cross the end of
// the device moves only the bytes before the end.
class BlockDevice {
  public:
    virtual ~BlockDevice() = default;

    virtual uint64_t Size() const = 0;
    virtual uint32_t SectorSize() const = 0;
    virtual IoResult Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) = 0;
    virtual IoResult Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) = 0;
    // 0 or an errno.
    virtual int Flush() = 0;
};

// A heap buffer aligned for O_DIRECT transfers (4096 covers every logical sector size in use).
class AlignedBuffer {
  public:
    static constexpr size_t kAlignment = 4096;

    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t nBytes);

    uint8_t* data() { return m_pData.get(); }
    const uint8_t* data() const { return m_pData.get(); }
    size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }

  private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, FreeDeleter> m_pData;
    size_t m_nSize = 0;
};
