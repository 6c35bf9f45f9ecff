#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <vector>

// An atomic the disk can be moved with (before any thread uses it).
template <typename T> struct MovableAtomic : std::atomic<T> {
    MovableAtomic(T value = T()) : std::atomic<T>(value) {}
    MovableAtomic(MovableAtomic&& other) noexcept : std::atomic<T>(other.load()) {}
    using std::atomic<T>::operator=;
};

// A disk held in memory, with the faults real flash cards show: sectors that fail to read or
// write, or fail to read now and then, or read back with a bit flipped; a point past which reads
// come back short; a claimed capacity larger than the real one (addresses wrap, so high writes
// land low, or writes there are lost), behind a write cache that hides it; a worn card that
// silently stops storing; an SLC cache that makes the first writes of a burst fast; and a device
// that drops off the bus after N transfers. Used by the engines' unit tests. The faults match the
// fault rig's (tools/faultdisk, tests/support/FaultDisk.h), but sectors here are the device's own
// (the constructor's sector size), where the rig counts 512-byte sectors.
class MemoryBlockDevice : public BlockDevice {
  public:
    enum FaultKind { FailRead = 1, FailWrite = 2, FailBoth = 3 };
    enum Op { OpRead, OpWrite };

    MemoryBlockDevice(uint64_t nSize, uint32_t nSectorSize = 512);

    uint64_t Size() const override { return m_nClaimedSize; }
    uint32_t SectorSize() const override { return m_nSectorSize; }
    IoResult Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) override;
    IoResult Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) override;
    int Flush() override { return m_bVanished ? ENXIO : 0; }

    // Sectors [nFirst, nFirst + nCount) fail with EIO; a transfer touching any of them fails
    // whole, as the kernel fails a request covering a bad sector.
    void AddBadSectors(uint64_t nFirst, uint64_t nCount, FaultKind eKind = FailBoth);
    // Reads that reach past nOffset stop there and report only the bytes before it.
    void SetShortReadAt(uint64_t nOffset) { m_nShortReadAt = nOffset; }
    // Claims nClaimedSize bytes while storing only the constructor's size; offsets wrap.
    void SetFakeCapacity(uint64_t nClaimedSize) { m_nClaimedSize = nClaimedSize; }
    // Claims nClaimedSize bytes; what is written past the constructor's size is dropped (limbo)
    // and reads there give zeros or, with bStale, the same old bytes whatever was written.
    void SetLimbo(uint64_t nClaimedSize, bool bStale = false) {
        m_nClaimedSize = nClaimedSize;
        m_eBeyond = bStale ? LimboStale : LimboZero;
    }
    // A write-back cache holding the last nBytes written (anywhere, also past the real size) and
    // serving reads of them: the trick that makes a write-then-read-back probe see a fake card
    // as genuine. Reopen() empties it unless bKeepOnReopen. Replaces SetWriteCacheBeyondEnd().
    void SetWriteCache(uint64_t nBytes, bool bKeepOnReopen = false) {
        m_nCacheBytes = nBytes;
        m_bCacheKept = bKeepOnReopen;
        m_bCacheBeyondOnly = false;
    }
    // The same cache holding only what is written past the real size (the constructor's size):
    // the last nBytes written there read back from it, while writes below the real size go
    // straight to storage and evict nothing. Fools a probe that writes only past the boundary
    // and reads back. Replaces SetWriteCache().
    void SetWriteCacheBeyondEnd(uint64_t nBytes, bool bKeepOnReopen = false) {
        m_nCacheBytes = nBytes;
        m_bCacheKept = bKeepOnReopen;
        m_bCacheBeyondOnly = true;
    }
    void Reopen() {
        if (!m_bCacheKept) {
            m_cache.clear();
            m_nCached = 0;
        }
    }
    // Reads touching sectors [nFirst, nFirst + nCount) fail with EIO with nPercent % probability:
    // one draw per read and range it touches, from a generator seeded by SetSeed() (default 1),
    // so the same seed and the same reads give the same failures. Writes are not affected.
    void AddFlakyReads(uint64_t nFirst, uint64_t nCount, unsigned nPercent) {
        m_flaky.push_back({nFirst, nFirst + nCount, nPercent});
    }
    void SetSeed(uint64_t nSeed) { m_nRandomState = nSeed; }
    // Each sector of [nFirst, nFirst + nCount) reads back with one bit flipped, always the same
    // bit for the same sector (chosen by its number), whatever served the read; Data() keeps
    // what was written.
    void AddBitFlips(uint64_t nFirst, uint64_t nCount) { m_flip.push_back({nFirst, nFirst + nCount, 0}); }
    // Silently read-only: the first nBytes written are stored (of a write crossing that line, the
    // part before it); later writes report success but store and cache nothing.
    void SetStopStoringAfter(uint64_t nBytes) { m_nStopStoringAfter = nBytes; }
    // An SLC-style cache: of a burst of writes the first nFastBytes cost no time, every later
    // byte nUsPerMiB microseconds per MiB, slept on clock (a CFakeRunClock just advances). When
    // clock shows tIdle since the last write ended, the next write starts a new burst with the
    // whole budget. SlcSleptUs() sums what was slept.
    void SetSlcCache(uint64_t nFastBytes, uint64_t nUsPerMiB, CRunClock& clock,
                     CRunClock::Clock::duration tIdle = std::chrono::seconds(1)) {
        m_nSlcFastBytes = m_nSlcLeft = nFastBytes;
        m_nSlcUsPerMiB = nUsPerMiB;
        m_pSlcClock = &clock;
        m_tSlcIdle = tIdle;
        m_bSlcWritten = false;
    }
    uint64_t SlcSleptUs() const { return m_nSlcSleptUs; }
    // After nTransfers successful transfers every request fails with ENXIO.
    void VanishAfter(uint64_t nTransfers) { m_nVanishAfter = nTransfers; }
    // Called before each transfer; tests use it to raise stop requests at exact points.
    void SetTransferHook(std::function<void(Op, uint64_t nOffset, uint64_t nBytes)> fn) {
        m_fnHook = std::move(fn);
    }

    std::vector<uint8_t>& Data() { return m_data; }
    const std::vector<uint8_t>& Data() const { return m_data; }
    uint64_t ReadCount() const { return m_nReads; }
    uint64_t WriteCount() const { return m_nWrites; }

  private:
    IoResult Check(Op eOp, uint64_t nOffset, uint64_t& nBytes);
    bool TouchesBad(uint64_t nOffset, uint64_t nBytes, FaultKind eKind) const;

    enum Beyond { Wrap, LimboZero, LimboStale };
    struct CACHED_WRITE {
        uint64_t nOffset;
        std::vector<uint8_t> data;
    };
    struct SECTOR_SPAN {
        uint64_t nFirst; // sectors [nFirst, nEnd)
        uint64_t nEnd;
        unsigned nPercent;
    };
    void StoreBacking(uint64_t nOffset, const uint8_t* p, uint64_t nBytes);
    void LoadBacking(uint64_t nOffset, uint8_t* p, uint64_t nBytes) const;
    bool FailsFlakily(uint64_t nOffset, uint64_t nBytes);
    void FlipBits(uint64_t nOffset, uint8_t* p, uint64_t nBytes) const;
    void ChargeSlc(uint64_t nBytes);

    Beyond m_eBeyond = Wrap;
    uint64_t m_nCacheBytes = 0;
    bool m_bCacheKept = false;
    bool m_bCacheBeyondOnly = false;
    std::deque<CACHED_WRITE> m_cache; // oldest first
    uint64_t m_nCached = 0;
    std::vector<uint8_t> m_data;
    uint32_t m_nSectorSize;
    uint64_t m_nClaimedSize;
    uint64_t m_nShortReadAt = UINT64_MAX;
    uint64_t m_nVanishAfter = UINT64_MAX;
    // Reads may come from several threads at once (a scan and its checks), as on a real disk.
    MovableAtomic<bool> m_bVanished = false;
    MovableAtomic<uint64_t> m_nTransfers = 0;
    MovableAtomic<uint64_t> m_nReads = 0;
    MovableAtomic<uint64_t> m_nWrites = 0;
    std::vector<SECTOR_SPAN> m_flaky;
    std::vector<SECTOR_SPAN> m_flip;
    MovableAtomic<uint64_t> m_nRandomState = 1; // splitmix64; atomic for concurrent reads
    uint64_t m_nStopStoringAfter = UINT64_MAX;
    uint64_t m_nWrittenBytes = 0;
    uint64_t m_nSlcFastBytes = 0;
    uint64_t m_nSlcLeft = 0;
    uint64_t m_nSlcUsPerMiB = 0;
    uint64_t m_nSlcSleptUs = 0;
    CRunClock* m_pSlcClock = nullptr;
    CRunClock::Clock::duration m_tSlcIdle{};
    CRunClock::Clock::time_point m_tSlcLastWriteEnd{};
    bool m_bSlcWritten = false;
    std::set<uint64_t> m_badRead;
    std::set<uint64_t> m_badWrite;
    std::function<void(Op, uint64_t, uint64_t)> m_fnHook;
};
