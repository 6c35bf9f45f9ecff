// faultdisk: serves one file, "disk", backed by an image file, with the faults flash media show:
// unreadable/unwritable sectors, fake capacity (addresses wrap round), slow regions, and a device
// that drops off after a given amount of traffic. Fake capacity comes in the two kinds cards are
// sold with: addresses past the real size wrap round onto it, or writes there are dropped (limbo);
// either may sit behind a write-back cache that serves the last N MiB written, wherever they went,
// or only those written past the real size, which is what fools a probe that reads back straight
// after writing. Worn cards add reads that fail now and then, sectors that read back with a bit
// flipped, and a card that silently stops storing what it acknowledges; a cheap card's SLC cache
// takes a burst at full speed and then slows down. Attached to a loop device, it makes the kernel
// itself return the errors, so the whole O_DIRECT / block layer path is exercised.
//
// Every request that touches a bad sector fails whole with EIO rather than returning a short
// count: a short count is what lets a buffered loop device report a failed write as success.
//
// Beside "disk" the mount holds "stats" (read-only): counters of what the faults did, one
// "name value" line each, so a test can check e.g. the time slept without timing anything.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include "common/Units.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
constexpr const char* kServedName = "disk";
constexpr const char* kStatsPath = "/stats";

struct BAD_RANGE {
    uint64_t nFirst; // 512-byte sectors, inclusive
    uint64_t nLast;
    bool bRead;
    bool bWrite;
};

struct SLOW_RANGE {
    uint64_t nFirst;
    uint64_t nLast;
    uint64_t nUsPerMiB;
};

// Reads touching the range fail with EIO with this probability, one draw per range per request.
struct FLAKY_RANGE {
    uint64_t nFirst;
    uint64_t nLast;
    uint64_t nPercent;
};

// Sectors read back with one bit flipped.
struct FLIP_RANGE {
    uint64_t nFirst;
    uint64_t nLast;
};

struct OPTIONS {
    std::string strImage;
    std::string strPidFile;
    uint64_t nClaimedBytes = 0;
    std::vector<BAD_RANGE> bad;
    std::vector<SLOW_RANGE> slow;
    bool bVanishAfter = false;
    uint64_t nVanishAfterBytes = 0;
    int nVanishErrno = EIO;
    bool bTrace = false;
    enum { Wrap, LimboZero, LimboStale } eBeyond = Wrap;
    uint64_t nCacheBytes = 0;
    bool bCacheKept = false;
    bool bCacheBeyondOnly = false; // --cache-beyond: only writes past the real size are cached
    std::vector<FLAKY_RANGE> flaky;
    uint64_t nSeed = 1;
    std::vector<FLIP_RANGE> flip;
    bool bStopStoring = false;
    uint64_t nStopStoringAfterBytes = 0;
    bool bSlc = false;
    uint64_t nSlcFastBytes = 0;
    uint64_t nSlcUsPerMiB = 0;
    uint64_t nSlcIdleMs = 1000;
};

// What the faults did, served as MOUNTPOINT/stats.
struct STATS {
    uint64_t nFlakyFailures = 0;  // reads failed by --flaky
    uint64_t nFlippedSectors = 0; // sectors returned with a bit flipped (each time read)
    uint64_t nWrittenBytes = 0;   // acknowledged by writes, stored or not
    uint64_t nUnstoredBytes = 0;  // acknowledged but not stored (--stop-storing-after)
    uint64_t nSlcSleptUs = 0;     // delay added by --slc
    uint64_t nSlowSleptUs = 0;    // delay added by --slow
};

struct CACHED_WRITE {
    uint64_t nOffset;
    std::vector<char> data;
};
std::deque<CACHED_WRITE> g_cache; // oldest first; the rig is single-threaded
uint64_t g_nCached = 0;

OPTIONS g_opt;
STATS g_stats;
uint64_t g_nRandomState = 0; // splitmix64 state, seeded from --seed
uint64_t g_nSlcLeft = 0;     // bytes the SLC cache still takes at full speed
std::chrono::steady_clock::time_point g_tLastWriteEnd;
bool g_bWritten = false;
int g_nImageFd = -1;
uint64_t g_nImageBytes = 0;
std::atomic<uint64_t> g_nTransferred{0};
std::atomic<bool> g_bVanished{false};

void OnVanishSignal(int) {
    g_bVanished.store(true);
}

// splitmix64: small, fast, and the same sequence everywhere for one seed.
uint64_t Mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t NextRandom() {
    g_nRandomState += 0x9E3779B97F4A7C15ull;
    return Mix64(g_nRandomState);
}

bool Overlaps(uint64_t nOff, uint64_t nLen, uint64_t nFirstSector, uint64_t nLastSector) {
    uint64_t nStart = nFirstSector * kSector;
    uint64_t nEnd = (nLastSector + 1) * kSector;
    return nOff < nEnd && nOff + nLen > nStart;
}

bool HitsBad(uint64_t nOff, uint64_t nLen, bool bWrite) {
    for (const BAD_RANGE& r : g_opt.bad)
        if ((bWrite ? r.bWrite : r.bRead) && Overlaps(nOff, nLen, r.nFirst, r.nLast))
            return true;
    return false;
}

void DelayForSlowRanges(uint64_t nOff, uint64_t nLen) {
    uint64_t nUs = 0;
    for (const SLOW_RANGE& r : g_opt.slow) {
        uint64_t nStart = std::max(nOff, r.nFirst * kSector);
        uint64_t nEnd = std::min(nOff + nLen, (r.nLast + 1) * kSector);
        if (nEnd > nStart)
            nUs += (nEnd - nStart) * r.nUsPerMiB / kMiB;
    }
    if (nUs) {
        std::this_thread::sleep_for(std::chrono::microseconds(nUs));
        g_stats.nSlowSleptUs += nUs;
    }
}

// The SLC cache: a burst takes nSlcFastBytes at full speed, every later byte costs nSlcUsPerMiB.
// A card idle for nSlcIdleMs since its last write has folded its cache and takes a full burst
// again (all at once: no partial refill).
void DelayForSlc(uint64_t nLen) {
    if (!g_opt.bSlc)
        return;
    if (g_bWritten &&
        std::chrono::steady_clock::now() - g_tLastWriteEnd >= std::chrono::milliseconds(g_opt.nSlcIdleMs))
        g_nSlcLeft = g_opt.nSlcFastBytes;
    uint64_t nFast = std::min(g_nSlcLeft, nLen);
    g_nSlcLeft -= nFast;
    uint64_t nUs = (nLen - nFast) * g_opt.nSlcUsPerMiB / kMiB;
    if (nUs) {
        std::this_thread::sleep_for(std::chrono::microseconds(nUs));
        g_stats.nSlcSleptUs += nUs;
    }
}

bool FailsFlakily(uint64_t nOff, uint64_t nLen) {
    bool bFail = false;
    for (const FLAKY_RANGE& r : g_opt.flaky)
        if (Overlaps(nOff, nLen, r.nFirst, r.nLast) && NextRandom() % 100 < r.nPercent)
            bFail = true; // every touched range still draws, so the sequence does not depend on order
    return bFail;
}

// One bit per sector, chosen by the sector number alone: the same bit on every read.
void FlipBits(char* pBuf, uint64_t nLen, uint64_t nOff) {
    if (nLen == 0)
        return;
    for (const FLIP_RANGE& r : g_opt.flip) {
        uint64_t nFirst = std::max(nOff / kSector, r.nFirst);
        uint64_t nLast = std::min((nOff + nLen - 1) / kSector, r.nLast);
        for (uint64_t nSector = nFirst; nSector <= nLast; ++nSector) {
            uint64_t nBit = Mix64(nSector) % (kSector * 8);
            uint64_t nAt = nSector * kSector + nBit / 8;
            if (nAt >= nOff && nAt < nOff + nLen) {
                pBuf[nAt - nOff] ^= static_cast<char>(1u << (nBit % 8));
                ++g_stats.nFlippedSectors;
            }
        }
    }
}

// Checks shared by reads and writes; 0 to go ahead, a negative errno to fail the request whole.
int Admit(uint64_t nOff, uint64_t nLen, bool bWrite) {
    if (g_bVanished.load())
        return -g_opt.nVanishErrno;
    if (g_opt.bVanishAfter && g_nTransferred.load() >= g_opt.nVanishAfterBytes) {
        g_bVanished.store(true);
        return -g_opt.nVanishErrno;
    }
    if (HitsBad(nOff, nLen, bWrite))
        return -EIO;
    DelayForSlowRanges(nOff, nLen);
    return 0;
}

void CacheWrite(const char* pBuf, uint64_t nLen, uint64_t nOff) {
    if (!g_opt.nCacheBytes)
        return;
    if (g_opt.bCacheBeyondOnly) {
        // Writes within the real size go straight to the medium; only the part past it is kept.
        if (nOff + nLen <= g_nImageBytes)
            return;
        uint64_t nSkip = nOff < g_nImageBytes ? g_nImageBytes - nOff : 0;
        pBuf += nSkip;
        nOff += nSkip;
        nLen -= nSkip;
    }
    g_cache.push_back({nOff, std::vector<char>(pBuf, pBuf + nLen)});
    g_nCached += nLen;
    while (g_nCached > g_opt.nCacheBytes && !g_cache.empty()) {
        g_nCached -= g_cache.front().data.size();
        g_cache.pop_front();
    }
}

// The newest cached copy of each byte wins over what the medium holds.
void CacheOverlay(char* pBuf, uint64_t nLen, uint64_t nOff) {
    for (const CACHED_WRITE& w : g_cache) {
        uint64_t nFrom = std::max(nOff, w.nOffset);
        uint64_t nTo = std::min(nOff + nLen, w.nOffset + w.data.size());
        if (nFrom < nTo)
            std::memcpy(pBuf + (nFrom - nOff), w.data.data() + (nFrom - w.nOffset), nTo - nFrom);
    }
}

// Image I/O with the claimed address space folded onto the real one (or, in limbo mode, cut off
// at the real size: writes past it vanish, reads there give zeros or the same stale bytes).
int ImageTransfer(char* pBuf, uint64_t nLen, uint64_t nOff, bool bWrite) {
    uint64_t nDone = 0;
    while (nDone < nLen) {
        if (g_opt.eBeyond != OPTIONS::Wrap && nOff + nDone >= g_nImageBytes) {
            if (!bWrite)
                for (uint64_t i = nDone, nAt = nOff + nDone; i < nLen; ++i, ++nAt)
                    pBuf[i] =
                        g_opt.eBeyond == OPTIONS::LimboZero ? 0 : char((nAt * 0x9E3779B1u) >> 13 ^ nAt >> 9);
            return 0;
        }
        uint64_t nPhys = (nOff + nDone) % g_nImageBytes;
        size_t nChunk = static_cast<size_t>(std::min(nLen - nDone, g_nImageBytes - nPhys));
        ssize_t n = bWrite ? ::pwrite(g_nImageFd, pBuf + nDone, nChunk, static_cast<off_t>(nPhys))
                           : ::pread(g_nImageFd, pBuf + nDone, nChunk, static_cast<off_t>(nPhys));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0) {
            if (bWrite)
                return -EIO;
            std::memset(pBuf + nDone, 0, nChunk); // image shorter than it said: reads as zeros
            n = static_cast<ssize_t>(nChunk);
        }
        nDone += static_cast<uint64_t>(n);
    }
    return 0;
}

bool IsServed(const char* pszPath) {
    return std::strcmp(pszPath + 1, kServedName) == 0 && pszPath[0] == '/';
}

bool IsStats(const char* pszPath) {
    return std::strcmp(pszPath, kStatsPath) == 0;
}

std::string StatsText() {
    std::string s;
    auto line = [&s](const char* pszName, uint64_t n) {
        s += std::string(pszName) + " " + std::to_string(n) + "\n";
    };
    line("flaky_failures", g_stats.nFlakyFailures);
    line("flipped_sectors", g_stats.nFlippedSectors);
    line("written_bytes", g_stats.nWrittenBytes);
    line("unstored_bytes", g_stats.nUnstoredBytes);
    line("slc_slept_us", g_stats.nSlcSleptUs);
    line("slow_slept_us", g_stats.nSlowSleptUs);
    return s;
}

int OpGetattr(const char* pszPath, struct stat* pSt, struct fuse_file_info*) {
    std::memset(pSt, 0, sizeof *pSt);
    if (std::strcmp(pszPath, "/") == 0) {
        pSt->st_mode = S_IFDIR | 0755;
        pSt->st_nlink = 2;
        return 0;
    }
    if (IsStats(pszPath)) {
        pSt->st_mode = S_IFREG | 0400;
        pSt->st_nlink = 1;
        pSt->st_size = static_cast<off_t>(StatsText().size());
        return 0;
    }
    if (!IsServed(pszPath))
        return -ENOENT;
    pSt->st_mode = S_IFREG | 0600;
    pSt->st_nlink = 1;
    pSt->st_size = static_cast<off_t>(g_opt.nClaimedBytes);
    pSt->st_blksize = 4096;
    pSt->st_blocks = static_cast<blkcnt_t>(g_opt.nClaimedBytes / 512);
    return 0;
}

int OpReaddir(const char* pszPath, void* pBuf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    if (std::strcmp(pszPath, "/") != 0)
        return -ENOENT;
    fill(pBuf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(pBuf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(pBuf, kServedName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(pBuf, kStatsPath + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int OpOpen(const char* pszPath, struct fuse_file_info* pFi) {
    if (IsStats(pszPath)) {
        if ((pFi->flags & O_ACCMODE) != O_RDONLY)
            return -EACCES;
        pFi->direct_io = 1; // its size changes with every request
        return 0;
    }
    if (!IsServed(pszPath))
        return -ENOENT;
    if (g_bVanished.load())
        return -g_opt.nVanishErrno;
    if (!g_opt.bCacheKept) {
        g_cache.clear();
        g_nCached = 0;
    }
    // No page cache between the loop device and this process: a fault must reach the caller.
    pFi->direct_io = 1;
    pFi->keep_cache = 0;
    return 0;
}

void Trace(const char* pszOp, uint64_t nOff, uint64_t nLen, int nRet) {
    if (g_opt.bTrace)
        std::fprintf(stderr, "%s %llu+%llu -> %d\n", pszOp, static_cast<unsigned long long>(nOff),
                     static_cast<unsigned long long>(nLen), nRet);
}

int DoRead(char* pBuf, size_t nSize, uint64_t nOff) {
    if (nOff >= g_opt.nClaimedBytes)
        return 0;
    uint64_t nLen = std::min<uint64_t>(nSize, g_opt.nClaimedBytes - nOff);
    if (int nErr = Admit(nOff, nLen, false))
        return nErr;
    if (FailsFlakily(nOff, nLen)) {
        ++g_stats.nFlakyFailures;
        return -EIO;
    }
    if (int nErr = ImageTransfer(pBuf, nLen, nOff, false))
        return nErr;
    CacheOverlay(pBuf, nLen, nOff);
    FlipBits(pBuf, nLen, nOff);
    g_nTransferred += nLen;
    return static_cast<int>(nLen);
}

int DoWrite(const char* pBuf, size_t nSize, uint64_t nOff) {
    if (nOff + nSize > g_opt.nClaimedBytes)
        return -ENOSPC;
    if (int nErr = Admit(nOff, nSize, true))
        return nErr;
    DelayForSlc(nSize);
    // A card gone silently read-only stores the first nStopStoringAfterBytes acknowledged, and
    // of the write that crosses that line only the part before it; the rest is acknowledged and
    // lost, cache included.
    uint64_t nStored = nSize;
    if (g_opt.bStopStoring)
        nStored = g_stats.nWrittenBytes >= g_opt.nStopStoringAfterBytes
                      ? 0
                      : std::min<uint64_t>(nSize, g_opt.nStopStoringAfterBytes - g_stats.nWrittenBytes);
    int nErr = nStored ? ImageTransfer(const_cast<char*>(pBuf), nStored, nOff, true) : 0;
    g_tLastWriteEnd = std::chrono::steady_clock::now();
    g_bWritten = true;
    if (nErr)
        return nErr;
    CacheWrite(pBuf, nStored, nOff);
    g_stats.nWrittenBytes += nSize;
    g_stats.nUnstoredBytes += nSize - nStored;
    g_nTransferred += nSize;
    return static_cast<int>(nSize);
}

int OpRead(const char* pszPath, char* pBuf, size_t nSize, off_t nOffset, struct fuse_file_info*) {
    if (IsStats(pszPath)) {
        std::string s = StatsText();
        if (static_cast<uint64_t>(nOffset) >= s.size())
            return 0;
        size_t n = std::min(nSize, s.size() - static_cast<size_t>(nOffset));
        std::memcpy(pBuf, s.data() + nOffset, n);
        return static_cast<int>(n);
    }
    if (!IsServed(pszPath))
        return -ENOENT;
    int nRet = DoRead(pBuf, nSize, static_cast<uint64_t>(nOffset));
    Trace("read", static_cast<uint64_t>(nOffset), nSize, nRet);
    return nRet;
}

int OpWrite(const char* pszPath, const char* pBuf, size_t nSize, off_t nOffset, struct fuse_file_info*) {
    if (!IsServed(pszPath))
        return -ENOENT;
    int nRet = DoWrite(pBuf, nSize, static_cast<uint64_t>(nOffset));
    Trace("write", static_cast<uint64_t>(nOffset), nSize, nRet);
    return nRet;
}

int OpTruncate(const char* pszPath, off_t nSize, struct fuse_file_info*) {
    if (!IsServed(pszPath))
        return -ENOENT;
    return static_cast<uint64_t>(nSize) == g_opt.nClaimedBytes ? 0 : -EPERM;
}

int OpFsync(const char* pszPath, int, struct fuse_file_info*) {
    if (IsStats(pszPath))
        return 0;
    if (!IsServed(pszPath))
        return -ENOENT;
    if (g_bVanished.load())
        return -g_opt.nVanishErrno;
    return ::fdatasync(g_nImageFd) == 0 ? 0 : -errno;
}

int OpFlush(const char*, struct fuse_file_info*) {
    return 0;
}

void* OpInit(struct fuse_conn_info*, struct fuse_config* pCfg) {
    pCfg->direct_io = 1;
    pCfg->kernel_cache = 0;
    pCfg->attr_timeout = 0;
    pCfg->entry_timeout = 0;
    pCfg->negative_timeout = 0;
    // The pid file is the sign that the mount is up and the kernel handshake done.
    if (!g_opt.strPidFile.empty()) {
        std::string strTmp = g_opt.strPidFile + ".tmp";
        if (FILE* f = std::fopen(strTmp.c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
            std::rename(strTmp.c_str(), g_opt.strPidFile.c_str());
        }
    }
    return nullptr;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: faultdisk --image FILE [options] MOUNTPOINT\n"
                 "  serves MOUNTPOINT/disk backed by FILE\n"
                 "  --size BYTES            claimed size; beyond the image, offsets wrap round\n"
                 "  --limbo zero|stale      beyond the image, writes are dropped instead and reads\n"
                 "                          give zeros or stale bytes\n"
                 "  --cache MIB[:keep]      write-back cache serving the last MIB MiB written (also\n"
                 "                          past the real size); emptied when the file is opened\n"
                 "                          unless :keep\n"
                 "  --cache-beyond MIB[:keep]  the same, but only writes past the real size are\n"
                 "                          cached; writes below it go straight to the medium\n"
                 "                          (not with --cache)\n"
                 "  --bad FIRST-LAST[:r|w|rw]  512-byte sectors (inclusive) failing with EIO\n"
                 "                          on read, write or both (default rw)\n"
                 "  --slow FIRST-LAST:USEC  delay of USEC microseconds per MiB in those sectors\n"
                 "  --vanish-after MIB      every request fails once MIB MiB have been transferred\n"
                 "  --vanish-errno eio|enxio  error of a vanished device (default eio)\n"
                 "  --flaky FIRST-LAST:PERCENT  reads touching those sectors fail with EIO with\n"
                 "                          that probability (one draw per request); writes work\n"
                 "  --seed N                seed of the --flaky draws (default 1): the same seed and\n"
                 "                          the same requests give the same failures\n"
                 "  --flip FIRST-LAST       each of those sectors reads back with one bit flipped,\n"
                 "                          always the same bit; the stored data stays as written\n"
                 "  --stop-storing-after MIB  once MIB MiB have been written, writes are still\n"
                 "                          acknowledged but nothing more is stored\n"
                 "  --slc MIB:USEC[:IDLE_MS]  the first MIB MiB of a burst of writes at full speed,\n"
                 "                          then USEC microseconds per MiB; a full burst again\n"
                 "                          after IDLE_MS (default 1000) without writes\n"
                 "  --pidfile FILE          written once the mount is ready\n"
                 "  --trace                 log every read and write on stderr\n"
                 "  SIGUSR1 makes the device vanish at once. MOUNTPOINT/stats counts what the\n"
                 "  faults did (flaky_failures, flipped_sectors, written_bytes, unstored_bytes,\n"
                 "  slc_slept_us, slow_slept_us).\n");
}

bool ParseU64(const std::string& s, uint64_t& n) {
    if (s.empty())
        return false;
    char* pEnd = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &pEnd, 0);
    if (errno || *pEnd || s[0] == '-')
        return false;
    n = v;
    return true;
}

bool ParseRange(const std::string& s, uint64_t& nFirst, uint64_t& nLast, std::string& strSuffix) {
    size_t nColon = s.find(':');
    std::string strRange = s.substr(0, nColon);
    strSuffix = nColon == std::string::npos ? "" : s.substr(nColon + 1);
    size_t nDash = strRange.find('-');
    if (nDash == std::string::npos)
        return ParseU64(strRange, nFirst) && ((nLast = nFirst), true);
    return ParseU64(strRange.substr(0, nDash), nFirst) && ParseU64(strRange.substr(nDash + 1), nLast) &&
           nFirst <= nLast;
}

bool ParseOptions(int argc, char** argv, std::string& strMount) {
    std::string strCacheKind;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        std::string v, strSuffix;
        if (a == "--image") {
            if (!next(g_opt.strImage))
                return false;
        } else if (a == "--pidfile") {
            if (!next(g_opt.strPidFile))
                return false;
        } else if (a == "--trace") {
            g_opt.bTrace = true;
        } else if (a == "--size") {
            if (!next(v) || !ParseU64(v, g_opt.nClaimedBytes))
                return false;
        } else if (a == "--bad") {
            BAD_RANGE r{};
            if (!next(v) || !ParseRange(v, r.nFirst, r.nLast, strSuffix))
                return false;
            if (strSuffix.empty() || strSuffix == "rw")
                r.bRead = r.bWrite = true;
            else if (strSuffix == "r")
                r.bRead = true;
            else if (strSuffix == "w")
                r.bWrite = true;
            else
                return false;
            g_opt.bad.push_back(r);
        } else if (a == "--slow") {
            SLOW_RANGE r{};
            if (!next(v) || !ParseRange(v, r.nFirst, r.nLast, strSuffix) || !ParseU64(strSuffix, r.nUsPerMiB))
                return false;
            g_opt.slow.push_back(r);
        } else if (a == "--vanish-after") {
            uint64_t nMiB = 0;
            if (!next(v) || !ParseU64(v, nMiB))
                return false;
            g_opt.bVanishAfter = true;
            g_opt.nVanishAfterBytes = nMiB * kMiB;
        } else if (a == "--limbo") {
            if (!next(v))
                return false;
            if (v == "zero")
                g_opt.eBeyond = OPTIONS::LimboZero;
            else if (v == "stale")
                g_opt.eBeyond = OPTIONS::LimboStale;
            else
                return false;
        } else if (a == "--cache" || a == "--cache-beyond") {
            uint64_t nMiB = 0;
            if (!next(v) || (!strCacheKind.empty() && strCacheKind != a)) // one kind of cache only
                return false;
            strCacheKind = a;
            g_opt.bCacheBeyondOnly = a == "--cache-beyond";
            size_t nColon = v.find(':');
            if (nColon != std::string::npos) {
                if (v.substr(nColon + 1) != "keep")
                    return false;
                g_opt.bCacheKept = true;
                v.resize(nColon);
            }
            if (!ParseU64(v, nMiB))
                return false;
            g_opt.nCacheBytes = nMiB * kMiB;
        } else if (a == "--flaky") {
            FLAKY_RANGE r{};
            if (!next(v) || !ParseRange(v, r.nFirst, r.nLast, strSuffix) ||
                !ParseU64(strSuffix, r.nPercent) || r.nPercent > 100)
                return false;
            g_opt.flaky.push_back(r);
        } else if (a == "--seed") {
            if (!next(v) || !ParseU64(v, g_opt.nSeed))
                return false;
        } else if (a == "--flip") {
            FLIP_RANGE r{};
            if (!next(v) || !ParseRange(v, r.nFirst, r.nLast, strSuffix) || !strSuffix.empty())
                return false;
            g_opt.flip.push_back(r);
        } else if (a == "--stop-storing-after") {
            uint64_t nMiB = 0;
            if (!next(v) || !ParseU64(v, nMiB))
                return false;
            g_opt.bStopStoring = true;
            g_opt.nStopStoringAfterBytes = nMiB * kMiB;
        } else if (a == "--slc") {
            // MIB:USEC[:IDLE_MS]
            if (!next(v))
                return false;
            size_t nColon = v.find(':');
            if (nColon == std::string::npos)
                return false;
            std::string strRest = v.substr(nColon + 1);
            size_t nColon2 = strRest.find(':');
            uint64_t nMiB = 0;
            if (!ParseU64(v.substr(0, nColon), nMiB) ||
                !ParseU64(strRest.substr(0, nColon2), g_opt.nSlcUsPerMiB) ||
                (nColon2 != std::string::npos && !ParseU64(strRest.substr(nColon2 + 1), g_opt.nSlcIdleMs)))
                return false;
            g_opt.bSlc = true;
            g_opt.nSlcFastBytes = nMiB * kMiB;
        } else if (a == "--vanish-errno") {
            if (!next(v))
                return false;
            if (v == "eio")
                g_opt.nVanishErrno = EIO;
            else if (v == "enxio")
                g_opt.nVanishErrno = ENXIO;
            else
                return false;
        } else if (!a.empty() && a[0] != '-' && strMount.empty()) {
            strMount = a;
        } else {
            return false;
        }
    }
    return !g_opt.strImage.empty() && !strMount.empty();
}

} // namespace

int main(int argc, char** argv) {
    std::string strMount;
    if (!ParseOptions(argc, argv, strMount)) {
        Usage();
        return 2;
    }
    g_nImageFd = ::open(g_opt.strImage.c_str(), O_RDWR | O_CLOEXEC);
    if (g_nImageFd < 0) {
        std::fprintf(stderr, "faultdisk: cannot open %s: %s\n", g_opt.strImage.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (::fstat(g_nImageFd, &st) != 0 || st.st_size <= 0 || st.st_size % kSector != 0) {
        std::fprintf(stderr, "faultdisk: %s must be a non-empty multiple of 512 bytes\n",
                     g_opt.strImage.c_str());
        return 1;
    }
    g_nImageBytes = static_cast<uint64_t>(st.st_size);
    if (g_opt.nClaimedBytes == 0)
        g_opt.nClaimedBytes = g_nImageBytes;
    if (g_opt.nClaimedBytes % kSector != 0) {
        std::fprintf(stderr, "faultdisk: --size must be a multiple of 512\n");
        return 2;
    }

    g_nRandomState = g_opt.nSeed;
    g_nSlcLeft = g_opt.nSlcFastBytes;

    // Slow ranges are made of sleeps; the default timer slack of 50 us would add to each one a
    // delay of its own, a tenth of a 64 KiB request at card speeds. The threads serving requests
    // inherit this.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    struct sigaction sa {};
    sa.sa_handler = OnVanishSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);

    static struct fuse_operations ops {};
    ops.getattr = OpGetattr;
    ops.readdir = OpReaddir;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.truncate = OpTruncate;
    ops.fsync = OpFsync;
    ops.flush = OpFlush;
    ops.init = OpInit;

    // Foreground, single-threaded: requests are served one at a time, as a card does, which
    // also keeps the vanish count exact.
    std::vector<std::string> args = {argv[0], "-f", "-s", "-o", "fsname=faultdisk,subtype=faultdisk",
                                     strMount};
    std::vector<char*> fuseArgv;
    for (std::string& s : args)
        fuseArgv.push_back(s.data());
    int nRet = fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &ops, nullptr);
    ::close(g_nImageFd);
    return nRet;
}
