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
    for (uint64_t i = 0; i < nBytes;) {
        uint64_t nPos = (nOffset + i) % m_data.size();
        uint64_t nRun = std::min(nBytes - i, m_data.size() - nPos);
        std::memcpy(p + i, m_data.data() + nPos, nRun);
        i += nRun;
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
    for (uint64_t i = 0; i < nBytes;) {
        uint64_t nPos = (nOffset + i) % m_data.size();
        uint64_t nRun = std::min(nBytes - i, m_data.size() - nPos);
        std::memcpy(m_data.data() + nPos, p + i, nRun);
        i += nRun;
    }
    ++m_nTransfers;
    ++m_nWrites;
    r.nDone = nBytes;
    return r;
}
