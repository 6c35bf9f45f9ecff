/*
 * Serves a format parser's reads from two places in turn: first the span in memory, then the disk
 * behind it through one cached block. The constructor fixes the limit that each read is held to,
 * and the endian helpers all go through Read, so they share its bounds check and its cache. Reads
 * close together cost one device read, while jumping between distant positions loads the block
 * again each time.
 */
#include "recover/FindBytes.h"

#include <algorithm>
#include <cstring>

CFindBytes::CFindBytes(const uint8_t* pSpan, size_t nSpan, BlockDevice* pDevice, uint64_t nStart,
                       uint64_t nDiskBytes)
    : m_pSpan(pSpan), m_nSpan(nSpan), m_pDevice(pDevice), m_nStart(nStart) {
    uint64_t nAvailable = nDiskBytes > nStart ? nDiskBytes - nStart : 0;
    m_nLimit = pDevice ? std::max<uint64_t>(nAvailable, nSpan) : nSpan;
    if (!pDevice || m_nSpan > m_nLimit)
        m_nSpan = static_cast<size_t>(std::min<uint64_t>(m_nSpan, m_nLimit));
}

bool CFindBytes::Read(uint64_t nPos, void* pOut, size_t n) {
    // Compared by subtraction, since nPos + n could wrap round for huge values and pass the test.
    if (nPos > m_nLimit || n > m_nLimit - nPos)
        return false;
    auto* p = static_cast<uint8_t*>(pOut);
    if (nPos < m_nSpan) {
        size_t nHere = static_cast<size_t>(std::min<uint64_t>(n, m_nSpan - nPos));
        std::memcpy(p, m_pSpan + nPos, nHere);
        p += nHere;
        nPos += nHere;
        n -= nHere;
    }
    if (n == 0)
        return true;
    if (!m_pDevice)
        return false;
    const uint32_t nSector = std::max<uint32_t>(m_pDevice->SectorSize(), 1);
    // The block is a whole number of sectors, or a single one when sectors are larger than
    // kBlockBytes.
    const size_t nBlock = std::max<size_t>(kBlockBytes / nSector * nSector, nSector);
    if (m_block.empty())
        m_block = AlignedBuffer(nBlock);
    while (n > 0) {
        uint64_t nAt = m_nStart + nPos;
        if (m_nBlockAt == UINT64_MAX || nAt < m_nBlockAt || nAt >= m_nBlockAt + m_nBlockBytes) {
            // With 512-byte sectors, nAt 70000 loads the block from 65536 and copies from byte
            // 4464 of it.
            uint64_t nFrom = nAt / nBlock * nBlock;
            uint64_t nEnd = (m_nStart + m_nLimit + nSector - 1) / nSector * nSector;
            size_t nWant = static_cast<size_t>(std::min<uint64_t>(nBlock, nEnd - nFrom));
            // Forgotten before the read, which may overwrite the buffer: after a failure the old
            // offset would vouch for the wrong bytes.
            m_nBlockAt = UINT64_MAX;
            IoResult r = m_pDevice->Read(nFrom, m_block.data(), nWant);
            if (r.nErrno != 0 || r.nDone <= nAt - nFrom)
                return false;
            m_nBlockAt = nFrom;
            m_nBlockBytes = static_cast<size_t>(r.nDone);
        }
        size_t nIn = static_cast<size_t>(nAt - m_nBlockAt);
        size_t nHere = std::min(n, m_nBlockBytes - nIn);
        std::memcpy(p, m_block.data() + nIn, nHere);
        p += nHere;
        nPos += nHere;
        n -= nHere;
    }
    return true;
}

bool CFindBytes::Be16(uint64_t nPos, uint32_t& v) {
    uint8_t b[2];
    if (!Read(nPos, b, 2))
        return false;
    v = uint32_t(b[0]) << 8 | b[1];
    return true;
}
bool CFindBytes::Be32(uint64_t nPos, uint32_t& v) {
    uint8_t b[4];
    if (!Read(nPos, b, 4))
        return false;
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}
bool CFindBytes::Be64(uint64_t nPos, uint64_t& v) {
    uint32_t nHigh = 0, nLow = 0;
    // The second position cannot wrap: the first read has shown that nPos + 4 is within the limit.
    if (!Be32(nPos, nHigh) || !Be32(nPos + 4, nLow))
        return false;
    v = uint64_t(nHigh) << 32 | nLow;
    return true;
}
bool CFindBytes::Le16(uint64_t nPos, uint32_t& v) {
    uint8_t b[2];
    if (!Read(nPos, b, 2))
        return false;
    v = uint32_t(b[1]) << 8 | b[0];
    return true;
}
bool CFindBytes::Le32(uint64_t nPos, uint32_t& v) {
    uint8_t b[4];
    if (!Read(nPos, b, 4))
        return false;
    v = uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return true;
}
