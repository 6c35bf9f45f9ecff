#pragma once

#include "device/BlockDevice.h"

#include <cstddef>
#include <cstdint>

// The bytes of one candidate find, for the format parsers. Positions count from the find's first
// byte. The first bytes come from a span already in memory (the scan's chunk); what lies beyond
// is read from the device on demand, in aligned blocks that are kept for the next reads. Nothing
// at or past Limit() (the end of the disk, or of the span when there is no device) is ever read.
class CFindBytes {
  public:
    // pDevice may be null: then the span is all there is.
    CFindBytes(const uint8_t* pSpan, size_t nSpan, BlockDevice* pDevice, uint64_t nStart,
               uint64_t nDiskBytes);

    uint64_t Limit() const { return m_nLimit; }
    // Copies n bytes at nPos; false when they reach past Limit() or the device fails to read them.
    bool Read(uint64_t nPos, void* pOut, size_t n);
    // Big- and little-endian numbers at nPos; false as for Read.
    bool Be16(uint64_t nPos, uint32_t& v);
    bool Be32(uint64_t nPos, uint32_t& v);
    bool Be64(uint64_t nPos, uint64_t& v);
    bool Le16(uint64_t nPos, uint32_t& v);
    bool Le32(uint64_t nPos, uint32_t& v);

  private:
    static constexpr size_t kBlockBytes = 64 * 1024;
    const uint8_t* m_pSpan;
    size_t m_nSpan;
    BlockDevice* m_pDevice;
    uint64_t m_nStart;
    uint64_t m_nLimit;
    AlignedBuffer m_block;
    uint64_t m_nBlockAt = UINT64_MAX; // disk offset of the block held, when any
    size_t m_nBlockBytes = 0;
};
