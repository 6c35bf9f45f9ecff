/*
 * Serves reads and writes from a byte vector while applying configured faults to them. Both
 * directions first pass Check(), which may refuse the request or shorten it. A read then loads
 * storage, lays cached writes over it and flips bits last, so flips also show in cached data. A
 * write pays its SLC delay, goes to storage and is then cached. Only completed transfers advance
 * the vanish counter. Writes change storage, cache and SLC state without a lock, so they must not
 * overlap other transfers.
 */
#include "tests/support/MemoryBlockDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// splitmix64's output step: the rig (tools/faultdisk) draws and picks bits the same way.
uint64_t Mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Odd, so repeatedly adding it takes a 64-bit state through all its values before one repeats.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMiB = 1048576;

} // namespace

MemoryBlockDevice::MemoryBlockDevice(uint64_t nSize, uint32_t nSectorSize)
    : m_data(nSize, 0), m_nSectorSize(nSectorSize), m_nClaimedSize(nSize) {}

// The kinds are bit flags, so FailBoth (3) puts the sector in both sets; adding a sector twice
// changes nothing.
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
    // Inclusive last sector: with 512-byte sectors, 1024 bytes at offset 1024 cover sectors 2 to
    // 3. Zero bytes at offset 0 would underflow here, hence the early return.
    uint64_t nLast = (nOffset + nBytes - 1) / m_nSectorSize;
    auto it = bad.lower_bound(nFirst);
    return it != bad.end() && *it <= nLast;
}

IoResult MemoryBlockDevice::Check(Op eOp, uint64_t nOffset, uint64_t& nBytes) {
    IoResult r;
    if (m_fnHook)
        m_fnHook(eOp, nOffset, nBytes);
    // Latched, because Flush() looks only at this flag. With VanishAfter(2), two transfers
    // complete and the third request is the first to fail.
    if (m_bVanished || m_nTransfers >= m_nVanishAfter) {
        m_bVanished = true;
        r.nErrno = ENXIO;
        return r;
    }
    if (nOffset % m_nSectorSize != 0 || nBytes % m_nSectorSize != 0) {
        r.nErrno = EINVAL;
        return r;
    }
    // Shortens the caller's length too: at or past the claimed end it becomes 0, and the transfer
    // succeeds with nothing done.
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
    if (FailsFlakily(nOffset, nBytes)) {
        r.nErrno = EIO;
        return r;
    }
    auto* p = static_cast<uint8_t*>(pBuffer);
    LoadBacking(nOffset, p, nBytes);
    // The newest cached copy of each byte wins.
    for (const CACHED_WRITE& w : m_cache) {
        uint64_t nFrom = std::max(nOffset, w.nOffset);
        uint64_t nTo = std::min(nOffset + nBytes, w.nOffset + w.data.size());
        if (nFrom < nTo)
            std::memcpy(p + (nFrom - nOffset), w.data.data() + (nFrom - w.nOffset), nTo - nFrom);
    }
    FlipBits(nOffset, p, nBytes);
    ++m_nTransfers;
    ++m_nReads;
    r.nDone = nBytes;
    return r;
}

IoResult MemoryBlockDevice::Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
    IoResult r = Check(OpWrite, nOffset, nBytes);
    if (r.nErrno)
        return r;
    ChargeSlc(nBytes);
    auto* p = static_cast<const uint8_t*>(pBuffer);
    // With a limit of 8192 and 6144 already written, a 4096-byte write stores 2048 bytes; the next
    // stores none. The comparison keeps the subtraction from underflowing.
    uint64_t nStored =
        m_nWrittenBytes >= m_nStopStoringAfter ? 0 : std::min(nBytes, m_nStopStoringAfter - m_nWrittenBytes);
    m_nWrittenBytes += nBytes;
    StoreBacking(nOffset, p, nStored);
    // The part a beyond-the-end cache takes: what lies past the real size.
    uint64_t nSkip =
        !m_bCacheBeyondOnly || nOffset >= m_data.size() ? 0 : std::min(nStored, m_data.size() - nOffset);
    if (m_nCacheBytes && nStored > nSkip) {
        m_cache.push_back({nOffset + nSkip, std::vector<uint8_t>(p + nSkip, p + nStored)});
        m_nCached += nStored - nSkip;
        // Whole writes are evicted, oldest first, so a single write larger than the cache ends up
        // evicting itself as well.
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

bool MemoryBlockDevice::FailsFlakily(uint64_t nOffset, uint64_t nBytes) {
    if (m_flaky.empty() || nBytes == 0)
        return false;
    uint64_t nFirst = nOffset / m_nSectorSize;
    uint64_t nEnd = (nOffset + nBytes - 1) / m_nSectorSize + 1;
    bool bFail = false;
    // The overlap test comes first, so untouched ranges use up no draw. fetch_add gives concurrent
    // reads distinct states.
    for (const SECTOR_SPAN& f : m_flaky)
        if (nFirst < f.nEnd && nEnd > f.nFirst &&
            Mix64(m_nRandomState.fetch_add(kGolden) + kGolden) % 100 < f.nPercent)
            bFail = true; // every touched range still draws, as the rig does
    return bFail;
}

void MemoryBlockDevice::FlipBits(uint64_t nOffset, uint8_t* p, uint64_t nBytes) const {
    if (m_flip.empty() || nBytes == 0)
        return;
    uint64_t nFirst = nOffset / m_nSectorSize;
    uint64_t nEnd = (nOffset + nBytes - 1) / m_nSectorSize + 1;
    for (const SECTOR_SPAN& f : m_flip)
        for (uint64_t s = std::max(nFirst, f.nFirst); s < std::min(nEnd, f.nEnd); ++s) {
            uint64_t nBit = Mix64(s) % (uint64_t(m_nSectorSize) * 8);
            uint64_t nAt = s * m_nSectorSize + nBit / 8;
            // A short read can end inside a sector, leaving the chosen bit outside the buffer.
            if (nAt >= nOffset && nAt < nOffset + nBytes)
                p[nAt - nOffset] ^= uint8_t(1u << (nBit % 8));
        }
}

void MemoryBlockDevice::ChargeSlc(uint64_t nBytes) {
    if (!m_pSlcClock)
        return;
    if (m_bSlcWritten && m_pSlcClock->Now() - m_tSlcLastWriteEnd >= m_tSlcIdle)
        m_nSlcLeft = m_nSlcFastBytes;
    uint64_t nFast = std::min(m_nSlcLeft, nBytes);
    m_nSlcLeft -= nFast;
    // With 1 MiB of budget left, a 3 MiB write at 50000 us per MiB sleeps 100000 us.
    uint64_t nUs = (nBytes - nFast) * m_nSlcUsPerMiB / kMiB;
    if (nUs) {
        m_pSlcClock->SleepFor(std::chrono::microseconds(nUs));
        m_nSlcSleptUs += nUs;
    }
    // Taken after the sleep, so the delay itself does not count as idle time.
    m_tSlcLastWriteEnd = m_pSlcClock->Now();
    m_bSlcWritten = true;
}

void MemoryBlockDevice::StoreBacking(uint64_t nOffset, const uint8_t* p, uint64_t nBytes) {
    for (uint64_t i = 0; i < nBytes;) {
        if (m_eBeyond != Wrap && nOffset + i >= m_data.size())
            return; // limbo: dropped
        uint64_t nPos = (nOffset + i) % m_data.size();
        // Splits at the end of storage: with 8192 real bytes, 4096 bytes at 6144 put 2048 there
        // and, when wrapping, 2048 at 0.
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
