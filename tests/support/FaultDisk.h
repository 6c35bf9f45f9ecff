#pragma once

// CFaultDisk: a real block device (a loop device) whose sectors fail the way worn flash does, for
// integration tests. The kernel itself returns the errors, so O_DIRECT, the block layer, errno
// values and partial transfers are all exercised for real.
//
// How it is built: the faultdisk FUSE program (tools/faultdisk) serves one file whose reads and
// writes pass through the fault rules; that file is attached with
// `losetup -f --show --direct-io=on [--sector-size 4096]`. Everything lives in a private temporary
// folder: the backing image, the mount point and the program's log.
//
// Typical use ("a 64 MiB device with sectors 1000-1003 unreadable"):
//
//     TEST(Surface, ReportsBadSectors) {
//         VORNIK_REQUIRE_FUSE();                                // skip or fail with the reason
//         CFaultDisk disk(FAULTDISK_CONFIG().Bad(1000, 1003, EFaultOp::Read));
//         ASSERT_TRUE(disk.Start()) << disk.Error();
//         RunSurfaceTest(disk.Node());                          // "/dev/loopN"
//     }
//
// Other cases (setters chain; the fields may also be set directly):
//     FAULTDISK_CONFIG().ImageBytes(16 << 20).ClaimedBytes(64 << 20)  // fake capacity: wraps mod 16 MiB
//     ... .Limbo()                                     // ... or drops what is written past 16 MiB
//     ... .WriteCache(4 << 20)                         // ... behind a 4 MiB write-back cache
//     ... .WriteCacheBeyondEnd(4 << 20)                // ... caching only writes past 16 MiB
//     FAULTDISK_CONFIG().Flaky(40000, 40999, 30).Seed(7)  // 30 % of reads there fail, repeatably
//     FAULTDISK_CONFIG().Flip(3000, 3007)              // each sector reads back one bit off
//     FAULTDISK_CONFIG().StopStoringAfterMiB(8)        // silently read-only after 8 MiB written
//     FAULTDISK_CONFIG().SlcCache(4, 50000)            // 4 MiB fast, then 50 ms per MiB
//     FAULTDISK_CONFIG().Slow(0, 2047, 20000)          // first MiB at 20 ms per MiB
//     FAULTDISK_CONFIG().VanishAfterMiB(8)             // drops off after 8 MiB of traffic
//     FAULTDISK_CONFIG().SectorSize(4096)              // large-sector medium
//     FAULTDISK_CONFIG().Image("/path/card.img").Partitions()  // existing image, NODEp1...
//
// Behaviour measured through the loop device (kernel 6.x, libfuse 3.14), worth knowing when
// writing assertions:
//   - With O_DIRECT a request that covers a bad sector fails whole with EIO (a 32 KiB read over
//     one bad sector, or a 2 MiB read whose bad sector lies in its second MiB); requests next to
//     it succeed. Buffered reads go through the page cache in 4 KiB pages and may come back short
//     (a 4 MiB buffered pread over a bad sector at 512000 returned 512000 bytes).
//   - The block layer splits large transfers before they reach the rig, at about 512 KiB (128
//     segments of one page each). A failed 1 MiB O_DIRECT write reports EIO although the piece
//     without the bad sector has been written; only a piece that holds it is refused whole.
//   - The rig with --trace (tools/faultdisk) logs every request it gets, which shows such splits.
//   - A vanished device, a killed rig and an aborted connection all give EIO through the loop
//     device, whatever errno the rig chose (the loop driver maps every failure to EIO).
//   - Bad, slow, flaky and flip ranges are in the device's own 512-byte sectors, also with
//     nSectorSize 4096 and also beyond the real size in fake-capacity mode (they do not wrap).
//   - The rig sees the requests the block layer makes of a transfer: a flaky draw is made per
//     request (a 4 KiB O_DIRECT read is one; a 1 MiB one is several), so rates hold per request.
//   - Stats() reads the rig's counters (time slept for --slc and --slow, flaky failures, ...):
//     check delays there, never against the wall clock.
//
// Teardown (destructor or Stop()) detaches exactly this loop device, unmounts exactly this mount
// and ends only the FUSE process this object started, by its PID. Every wait is bounded: a rig
// that stopped answering is released through /sys/fs/fuse/connections/N/abort, so no test can hang
// on it. Not thread-safe; one object per device. The rig ends when the thread that started it
// does (so a crashed test leaves none behind): start it from the test's own thread.
//
// Scripts and benchmarks use tools/faultdisk.sh for the same (attach prints the node).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class CTempDir;

// Which transfers a bad range fails.
enum class EFaultOp { Read, Write, Both };

// Sectors FirstSector..LastSector (inclusive, 512-byte units) fail with EIO on eOp.
struct FAULT_RANGE {
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
    EFaultOp eOp = EFaultOp::Both;
};

// Transfers in FirstSector..LastSector (inclusive, 512-byte units) take nUsPerMiB microseconds per
// MiB on top of the real time (pro rata for smaller transfers).
struct SLOW_RANGE {
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
    uint64_t nUsPerMiB = 0;
};

// Reads touching FirstSector..LastSector (inclusive, 512-byte units) fail with EIO with a
// probability of nPercent % (one draw per request the rig gets, from the seeded generator).
struct FLAKY_RANGE {
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
    unsigned nPercent = 0;
};

// Each sector of FirstSector..LastSector (inclusive, 512-byte units) reads back with one bit
// flipped, always the same bit (chosen by the sector number); what is stored is not changed.
struct FLIP_RANGE {
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
};

// An SLC-style write cache: the first nFastMiB of a burst of writes go at full speed, the rest
// take nUsPerMiB microseconds per MiB. After nIdleMs without a write the next burst is fast
// again (the whole budget at once).
struct SLC_CACHE {
    uint64_t nFastMiB = 0;
    uint64_t nUsPerMiB = 0;
    uint64_t nIdleMs = 1000;
};

// The rig's counters (MOUNTPOINT/stats), totals since Start().
struct FAULTDISK_STATS {
    uint64_t nFlakyFailures = 0;  // reads failed by a flaky range
    uint64_t nFlippedSectors = 0; // sectors returned with a bit flipped, each time read
    uint64_t nWrittenBytes = 0;   // acknowledged by writes, stored or not
    uint64_t nUnstoredBytes = 0;  // acknowledged but not stored (nStopStoringAfterMiB)
    uint64_t nSlcSleptUs = 0;     // delay added by the SLC cache
    uint64_t nSlowSleptUs = 0;    // delay added by slow ranges
};

struct FAULTDISK_CONFIG {
    // Size of the fresh sparse backing image (ignored with strImage). A multiple of 512.
    uint64_t nImageBytes = 64ull << 20;
    // Size the device reports; 0 for the image size. Larger than the image: fake capacity, device
    // offset x is stored at x mod image size, so data written at image size + x reads back at x.
    uint64_t nClaimedBytes = 0;
    std::vector<FAULT_RANGE> BadRanges;
    std::vector<SLOW_RANGE> SlowRanges;
    // Once this many MiB have been transferred (reads and writes), every request fails.
    std::optional<uint64_t> nVanishAfterMiB;
    // The rig then answers ENXIO instead of EIO (the loop device shows EIO either way).
    bool bVanishWithEnxio = false;
    // Past the image size (with nClaimedBytes larger): writes dropped instead of wrapping, reads
    // give zeros or (bLimboStale) the same stale bytes whatever was written.
    bool bLimbo = false;
    bool bLimboStale = false;
    // A write-back cache of this many bytes (rounded up to MiB) serving the last writes (also
    // past the real size); emptied when the served file is opened again unless bCacheKept.
    uint64_t nCacheBytes = 0;
    bool bCacheKept = false;
    // The cache then holds only what is written past the real size (the image size); writes
    // below it go straight to the medium and evict nothing.
    bool bCacheBeyondEnd = false;
    std::vector<FLAKY_RANGE> FlakyRanges;
    // Seed of the flaky draws: the same seed and the same requests fail the same reads.
    uint64_t nSeed = 1;
    std::vector<FLIP_RANGE> FlipRanges;
    // Silently read-only: once this many MiB have been written (acknowledged), writes are still
    // acknowledged but nothing more is stored or cached; reads give the older data.
    std::optional<uint64_t> nStopStoringAfterMiB;
    std::optional<SLC_CACHE> Slc;
    // Logical sector size of the loop device: 512 or 4096.
    unsigned nSectorSize = 512;
    // Serve this existing image (used in place, left in place) instead of a fresh one.
    std::string strImage;
    // Attach with --partscan and ask partx for the partitions (NODEp1, ...).
    bool bPartitions = false;

    // Chainable setters, so a test states only what differs from a plain 64 MiB device.
    FAULTDISK_CONFIG& ImageBytes(uint64_t n) {
        nImageBytes = n;
        return *this;
    }
    FAULTDISK_CONFIG& ClaimedBytes(uint64_t n) {
        nClaimedBytes = n;
        return *this;
    }
    FAULTDISK_CONFIG& Limbo(bool bStale = false) {
        bLimbo = true;
        bLimboStale = bStale;
        return *this;
    }
    FAULTDISK_CONFIG& WriteCache(uint64_t nBytes, bool bKeep = false) {
        nCacheBytes = nBytes;
        bCacheKept = bKeep;
        bCacheBeyondEnd = false;
        return *this;
    }
    FAULTDISK_CONFIG& WriteCacheBeyondEnd(uint64_t nBytes, bool bKeep = false) {
        nCacheBytes = nBytes;
        bCacheKept = bKeep;
        bCacheBeyondEnd = true;
        return *this;
    }
    FAULTDISK_CONFIG& Flaky(uint64_t nFirst, uint64_t nLast, unsigned nPercent) {
        FlakyRanges.push_back({nFirst, nLast, nPercent});
        return *this;
    }
    FAULTDISK_CONFIG& Seed(uint64_t n) {
        nSeed = n;
        return *this;
    }
    FAULTDISK_CONFIG& Flip(uint64_t nFirst, uint64_t nLast) {
        FlipRanges.push_back({nFirst, nLast});
        return *this;
    }
    FAULTDISK_CONFIG& StopStoringAfterMiB(uint64_t n) {
        nStopStoringAfterMiB = n;
        return *this;
    }
    FAULTDISK_CONFIG& SlcCache(uint64_t nFastMiB, uint64_t nUsPerMiB, uint64_t nIdleMs = 1000) {
        Slc = SLC_CACHE{nFastMiB, nUsPerMiB, nIdleMs};
        return *this;
    }
    FAULTDISK_CONFIG& Bad(uint64_t nFirst, uint64_t nLast, EFaultOp e = EFaultOp::Both) {
        BadRanges.push_back({nFirst, nLast, e});
        return *this;
    }
    FAULTDISK_CONFIG& Slow(uint64_t nFirst, uint64_t nLast, uint64_t nUsPerMiB) {
        SlowRanges.push_back({nFirst, nLast, nUsPerMiB});
        return *this;
    }
    FAULTDISK_CONFIG& VanishAfterMiB(uint64_t n, bool bEnxio = false) {
        nVanishAfterMiB = n;
        bVanishWithEnxio = bEnxio;
        return *this;
    }
    FAULTDISK_CONFIG& SectorSize(unsigned n) {
        nSectorSize = n;
        return *this;
    }
    FAULTDISK_CONFIG& Image(std::string strPath) {
        strImage = std::move(strPath);
        return *this;
    }
    FAULTDISK_CONFIG& Partitions() {
        bPartitions = true;
        return *this;
    }
};

class CFaultDisk {
  public:
    explicit CFaultDisk(FAULTDISK_CONFIG config = {});
    ~CFaultDisk();
    CFaultDisk(const CFaultDisk&) = delete;
    CFaultDisk& operator=(const CFaultDisk&) = delete;

    // Creates the image, mounts the rig, attaches the loop device. False with the reason in
    // Error() (teardown of what was set up has then been done). Bounded in time.
    bool Start();
    // Detaches, unmounts and ends the rig; idempotent, also run by the destructor.
    void Stop();

    // The loop device node, "/dev/loopN"; empty before Start().
    const std::string& Node() const { return m_strNode; }
    // The image file holding the device's data (at offset mod image size), for checking what
    // reached the medium or preparing contents before Start().
    const std::string& ImagePath() const { return m_strImage; }
    // The file the rig serves (what the loop device is attached to).
    const std::string& ServedPath() const { return m_strServed; }
    const std::string& MountPath() const { return m_strMount; }
    const std::string& Error() const { return m_strError; }
    const FAULTDISK_CONFIG& Config() const { return m_config; }
    // Size the device reports.
    uint64_t ClaimedBytes() const;
    pid_t Pid() const { return m_pid; }
    // The rig's counters; nullopt when it is not running or does not answer.
    std::optional<FAULTDISK_STATS> Stats() const;

    // Faults at run time:
    // The device drops off now: every later request fails (EIO through the loop device).
    bool Vanish();
    // Detaches the loop device now, as a pulled reader's node goes: the kernel frees it once its
    // last holder closes it. The node is no longer ours after this, so Stop() leaves it alone (it
    // may by then belong to another test's device). True when losetup -d succeeded.
    bool DetachNode();
    // The rig stops answering (SIGSTOP): I/O then blocks in uninterruptible sleep until Abort().
    bool Freeze();
    // Aborts the FUSE connection: blocked and later I/O fails at once with EIO. The way out of
    // Freeze(), and what teardown uses when a detach does not finish in time.
    bool Abort();

  private:
    bool Fail(const std::string& strWhy);
    bool StartRig();
    bool FindConnection();
    std::string RigLog() const;

    FAULTDISK_CONFIG m_config;
    std::unique_ptr<CTempDir> m_pDir;
    std::string m_strImage;
    std::string m_strMount;
    std::string m_strServed;
    std::string m_strPidFile;
    std::string m_strNode;
    std::string m_strError;
    std::string m_strConnection; // /sys/fs/fuse/connections/N
    pid_t m_pid = -1;
    bool m_bMounted = false;
    bool m_bFrozen = false;
};
