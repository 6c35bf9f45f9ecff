// faultdisk: serves one file, "disk", backed by an image file, with the faults flash media show:
// unreadable/unwritable sectors, fake capacity (addresses wrap round), slow regions, and a device
// that drops off after a given amount of traffic. Fake capacity comes in the two kinds cards are
// sold with: addresses past the real size wrap round onto it, or writes there are dropped (limbo);
// either may sit behind a write-back cache that serves the last N MiB written, wherever they went,
// which is what fools a probe that reads back straight after writing. Attached to a loop device, it makes the
// kernel itself return the errors, so the whole O_DIRECT / block layer path is exercised.
//
// Every request that touches a bad sector fails whole with EIO rather than returning a short
// count: a short count is what lets a buffered loop device report a failed write as success.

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
};

struct CACHED_WRITE {
    uint64_t nOffset;
    std::vector<char> data;
};
std::deque<CACHED_WRITE> g_cache; // oldest first; the rig is single-threaded
uint64_t g_nCached = 0;

OPTIONS g_opt;
int g_nImageFd = -1;
uint64_t g_nImageBytes = 0;
std::atomic<uint64_t> g_nTransferred{0};
std::atomic<bool> g_bVanished{false};

void OnVanishSignal(int) {
    g_bVanished.store(true);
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
    if (nUs)
        std::this_thread::sleep_for(std::chrono::microseconds(nUs));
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

int OpGetattr(const char* pszPath, struct stat* pSt, struct fuse_file_info*) {
    std::memset(pSt, 0, sizeof *pSt);
    if (std::strcmp(pszPath, "/") == 0) {
        pSt->st_mode = S_IFDIR | 0755;
        pSt->st_nlink = 2;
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
    return 0;
}

int OpOpen(const char* pszPath, struct fuse_file_info* pFi) {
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
    if (int nErr = ImageTransfer(pBuf, nLen, nOff, false))
        return nErr;
    CacheOverlay(pBuf, nLen, nOff);
    g_nTransferred += nLen;
    return static_cast<int>(nLen);
}

int DoWrite(const char* pBuf, size_t nSize, uint64_t nOff) {
    if (nOff + nSize > g_opt.nClaimedBytes)
        return -ENOSPC;
    if (int nErr = Admit(nOff, nSize, true))
        return nErr;
    if (int nErr = ImageTransfer(const_cast<char*>(pBuf), nSize, nOff, true))
        return nErr;
    CacheWrite(pBuf, nSize, nOff);
    g_nTransferred += nSize;
    return static_cast<int>(nSize);
}

int OpRead(const char* pszPath, char* pBuf, size_t nSize, off_t nOffset, struct fuse_file_info*) {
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
    std::fprintf(stderr, "usage: faultdisk --image FILE [options] MOUNTPOINT\n"
                         "  serves MOUNTPOINT/disk backed by FILE\n"
                         "  --size BYTES            claimed size; beyond the image, offsets wrap round\n"
                         "  --limbo zero|stale      beyond the image, writes are dropped instead and reads\n"
                         "                          give zeros or stale bytes\n"
                         "  --cache MIB[:keep]      write-back cache serving the last MIB MiB written (also\n"
                         "                          past the real size); emptied when the file is opened\n"
                         "                          unless :keep\n"
                         "  --bad FIRST-LAST[:r|w|rw]  512-byte sectors (inclusive) failing with EIO\n"
                         "                          on read, write or both (default rw)\n"
                         "  --slow FIRST-LAST:USEC  delay of USEC microseconds per MiB in those sectors\n"
                         "  --vanish-after MIB      every request fails once MIB MiB have been transferred\n"
                         "  --vanish-errno eio|enxio  error of a vanished device (default eio)\n"
                         "  --pidfile FILE          written once the mount is ready\n"
                         "  --trace                 log every read and write on stderr\n"
                         "  SIGUSR1 makes the device vanish at once.\n");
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
        } else if (a == "--cache") {
            uint64_t nMiB = 0;
            if (!next(v))
                return false;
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
