#include "tests/support/MemoryBlockDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

MemoryBlockDevice::MemoryBlockDevice(uint64_t nSize, uint32_t nSectorSize)
    : m_data(nSize, 0), m_nSectorSize(nSectorSize), m_nClaimedSize(nSize) {}

void MemoryBlockDevice::AddBadSectors(uint64_t nFirst, uint64_t nCount, FaultKind eKind) {
    for (uint64_t s = nFirst; s < nFirst + nCount; ++s) {
        if (eKind & FailRead)
            m_badRead.insert(s);
        if (eKind & FailWrite)
            m_badWrite.insert(s);
    }
}

bool MemoryBlockDevice::TouchesBad(uint64_t nOffset, uint64_t nBytes, FaultKind eKind) const {
    const auto& bad = eKind == FailRead ? m_badRead : m_badWrite;
    if (bad.empty() || nBytes == 0)
        return false;
    uint64_t nFirst = nOffset / m_nSectorSize;
    uint64_t nLast = (nOffset + nBytes - 1) / m_nSectorSize;
    auto it = bad.lower_bound(nFirst);
    return it != bad.end() && *it <= nLast;
}

IoResult MemoryBlockDevice::Check(Op eOp, uint64_t nOffset, uint64_t& nBytes) {
    IoResult r;
    if (m_fnHook)
        m_fnHook(eOp, nOffset, nBytes);
    if (m_bVanished || m_nTransfers >= m_nVanishAfter) {
        m_bVanished = true;
        r.nErrno = ENXIO;
        return r;
    }
    if (nOffset % m_nSectorSize != 0 || nBytes % m_nSectorSize != 0) {
        r.nErrno = EINVAL;
        return r;
    }
    nBytes = nOffset >= m_nClaimedSize ? 0 : std::min(nBytes, m_nClaimedSize - nOffset);
    if (TouchesBad(nOffset, nBytes, eOp == OpRead ? FailRead : FailWrite))
        r.nErrno = EIO;
    return r;
}

IoResult MemoryBlockDevice::Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) {
    IoResult r = Check(OpRead, nOffset, nBytes);
    if (r.nErrno)
        return r;
    if (nOffset + nBytes > m_nShortReadAt)
        nBytes = nOffset >= m_nShortReadAt ? 0 : m_nShortReadAt - nOffset;
    auto* p = static_cast<uint8_t*>(pBuffer);
    LoadBacking(nOffset, p, nBytes);
    // The newest cached copy of each byte wins.
    for (const CACHED_WRITE& w : m_cache) {
        uint64_t nFrom = std::max(nOffset, w.nOffset);
        uint64_t nTo = std::min(nOffset + nBytes, w.nOffset + w.data.size());
        if (nFrom < nTo)
            std::memcpy(p + (nFrom - nOffset), w.data.data() + (nFrom - w.nOffset), nTo - nFrom);
    }
    ++m_nTransfers;
    ++m_nReads;
    r.nDone = nBytes;
    return r;
}

IoResult MemoryBlockDevice::Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
    IoResult r = Check(OpWrite, nOffset, nBytes);
    if (r.nErrno)
        return r;
    auto* p = static_cast<const uint8_t*>(pBuffer);
    StoreBacking(nOffset, p, nBytes);
    if (m_nCacheBytes && nBytes) {
        m_cache.push_back({nOffset, std::vector<uint8_t>(p, p + nBytes)});
        m_nCached += nBytes;
        while (m_nCached > m_nCacheBytes && !m_cache.empty()) {
            m_nCached -= m_cache.front().data.size();
            m_cache.pop_front();
        }
    }
    ++m_nTransfers;
    ++m_nWrites;
    r.nDone = nBytes;
    return r;
}

void MemoryBlockDevice::StoreBacking(uint64_t nOffset, const uint8_t* p, uint64_t nBytes) {
    for (uint64_t i = 0; i < nBytes;) {
        if (m_eBeyond != Wrap && nOffset + i >= m_data.size())
            return; // limbo: dropped
        uint64_t nPos = (nOffset + i) % m_data.size();
        uint64_t nRun = std::min(nBytes - i, m_data.size() - nPos);
        std::memcpy(m_data.data() + nPos, p + i, nRun);
        i += nRun;
    }
}

void MemoryBlockDevice::LoadBacking(uint64_t nOffset, uint8_t* p, uint64_t nBytes) const {
    for (uint64_t i = 0; i < nBytes;) {
        uint64_t nAt = nOffset + i;
        if (m_eBeyond != Wrap && nAt >= m_data.size()) {
            // Stale limbo: bytes that depend only on where they are, as if left by an old owner.
            for (; i < nBytes; ++i, ++nAt)
                p[i] = m_eBeyond == LimboZero ? 0 : uint8_t((nAt * 0x9E3779B1u) >> 13 ^ nAt >> 9);
            return;
        }
        uint64_t nPos = nAt % m_data.size();
        uint64_t nRun = std::min(nBytes - i, m_data.size() - nPos);
        std::memcpy(p + i, m_data.data() + nPos, nRun);
        i += nRun;
    }
}
