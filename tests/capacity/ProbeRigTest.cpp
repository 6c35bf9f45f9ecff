#include "capacity/Probe.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t M = 1ull << 20;

// The user's data on the card: random bytes over the first MiBs and a patch further in, so a
// restore that misses a block shows in the checksum.
void FillUserData(const std::string& strImage, uint64_t nRealBytes) {
    std::mt19937_64 rng(nRealBytes);
    std::vector<uint64_t> v(M / 8);
    int fd = ::open(strImage.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t nAt : {uint64_t(0), 8 * M, 16 * M, nRealBytes / 2, nRealBytes - M}) {
        for (auto& w : v)
            w = rng();
        ASSERT_EQ(::pwrite(fd, v.data(), M, off_t(nAt)), ssize_t(M));
    }
    ::close(fd);
}

struct RIG_CARD {
    const char* pszName;
    FAULTDISK_CONFIG config;
    uint64_t nReal;
    const char* pszKind;
    EFakeKind eFake;
};

// Counts the transfers that fail on the way to a device.
class CCountingDevice : public BlockDevice {
  public:
    CCountingDevice(BlockDevice& dev, uint64_t& nFailed) : m_dev(dev), m_nFailed(nFailed) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t nOffset, void* p, uint64_t nBytes) override {
        return Count(m_dev.Read(nOffset, p, nBytes), nBytes);
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t nBytes) override {
        return Count(m_dev.Write(nOffset, p, nBytes), nBytes);
    }
    int Flush() override { return m_dev.Flush(); }

  private:
    IoResult Count(IoResult r, uint64_t nBytes) {
        m_nFailed += !r.Complete(nBytes);
        return r;
    }
    BlockDevice& m_dev;
    uint64_t& m_nFailed;
};

// A subset of the in-memory table, through the kernel: O_DIRECT, the loop device's request
// splitting and real EIO.
TEST(CapacityProbeRig, JudgesEmulatedCards) {
    VORNIK_REQUIRE_FUSE();
    const RIG_CARD cards[] = {
        {"genuine with unreadable sectors",
         FAULTDISK_CONFIG().ImageBytes(192 * M).Bad(3000, 3003, EFaultOp::Read), 192 * M, "bad-sectors",
         EFakeKind::None},
        {"wraparound at 1/4", FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(256 * M), 64 * M,
         "fake-capacity", EFakeKind::Wraparound},
        {"wraparound at 100 MiB + 7 sectors",
         FAULTDISK_CONFIG().ImageBytes(100 * M + 3584).ClaimedBytes(256 * M), 100 * M + 3584, "fake-capacity",
         EFakeKind::Wraparound},
        {"limbo with a 4 MiB cache",
         FAULTDISK_CONFIG().ImageBytes(96 * M).ClaimedBytes(256 * M).Limbo().WriteCache(4 * M), 96 * M,
         "fake-capacity", EFakeKind::Limbo},
        // Caches that hold only writes past the real end: the blocks just past it read back right
        // until something pushes them out.
        {"limbo at 64 MiB behind an 8 MiB cache of writes past the end",
         FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(256 * M).Limbo().WriteCacheBeyondEnd(8 * M),
         64 * M, "fake-capacity", EFakeKind::Limbo},
        {"wraparound at 64 MiB behind an 8 MiB cache of writes past the end",
         FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(256 * M).WriteCacheBeyondEnd(8 * M), 64 * M,
         "fake-capacity", EFakeKind::Wraparound},
        {"wraparound at 32 MiB behind a 16 MiB cache",
         FAULTDISK_CONFIG().ImageBytes(32 * M).ClaimedBytes(256 * M).WriteCache(16 * M), 32 * M,
         "fake-capacity", EFakeKind::Wraparound},
        {"4096-byte sectors, limbo with stale data",
         FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(192 * M).Limbo(true).SectorSize(4096), 64 * M,
         "fake-capacity", EFakeKind::Limbo},
    };
    for (const RIG_CARD& c : cards) {
        SCOPED_TRACE(c.pszName);
        CFaultDisk disk(c.config);
        ASSERT_TRUE(disk.Start()) << disk.Error();
        FillUserData(disk.ImagePath(), c.nReal);
        std::string strBefore = FileSha256(disk.ImagePath());
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(pDev) << nErr;
        CTempDir dir;
        std::string strError;
        auto pJournal = CJournal::Create(dir.File("j"), GetJournalIdentity(disk.Node(), *pDev), 0, strError);
        ASSERT_TRUE(pJournal) << strError;
        CRunControl control;
        PROBE_PARAMS params;
        params.nCacheDefeatBytes = 16 * M;
        PROBE_RESULT r = RunCapacityProbe(*pDev, control, pJournal.get(), params);
        SCOPED_TRACE(VerdictText(r.verdict));
        EXPECT_EQ(VerdictKindName(r.verdict), c.pszKind);
        EXPECT_EQ(int(r.verdict.eFake), int(c.eFake));
        if (c.eFake != EFakeKind::None) {
            EXPECT_LE(std::max(r.verdict.nRealBytes, c.nReal) - std::min(r.verdict.nRealBytes, c.nReal), M);
        }
        EXPECT_TRUE(r.restore.bOk) << r.restore.strError;
        pDev.reset();
        EXPECT_EQ(FileSha256(disk.ImagePath()), strBefore);
    }
}

// A card that drops off in the middle of the writes (every request then fails with EIO, as a
// reader without its card does) is told from a damaged one at the first failure: the run ends as
// "vanished" after a handful of requests instead of halving every failed block down to sectors.
TEST(CapacityProbeRig, CardThatDropsOffIsToldAtOnce) {
    VORNIK_REQUIRE_FUSE();
    for (bool bJournal : {true, false}) {
        SCOPED_TRACE(bJournal ? "keeping a journal" : "destructive");
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(256 * M).VanishAfterMiB(8));
        ASSERT_TRUE(disk.Start()) << disk.Error();
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(pDev) << nErr;
        CTempDir dir;
        std::string strError;
        std::unique_ptr<CJournal> pJournal;
        if (bJournal) {
            pJournal = CJournal::Create(dir.File("j"), GetJournalIdentity(disk.Node(), *pDev), 0, strError);
            ASSERT_TRUE(pJournal) << strError;
        }
        uint64_t nFailed = 0;
        CCountingDevice counted(*pDev, nFailed);
        CRunControl control;
        PROBE_RESULT r = RunCapacityProbe(counted, control, pJournal.get());
        EXPECT_EQ(VerdictKindName(r.verdict), "vanished") << VerdictText(r.verdict);
        EXPECT_LT(nFailed, 40u);
    }
}

// The command line on a slowed-down fake card: a whole run, Ctrl-C in the middle, and kill -9 in
// the middle followed by --restore all leave the disk's bytes as they were.
class CCliRun {
  public:
    // strStdout: a file for what the run prints on stdout (else it goes nowhere).
    CCliRun(const std::vector<std::string>& args, const std::string& strCache,
            const std::string& strStdout = {}) {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("XDG_CACHE_HOME", strCache.c_str(), 1);
            int nNull = ::open("/dev/null", O_RDWR);
            ::dup2(nNull, 0);
            ::dup2(strStdout.empty() ? nNull : ::open(strStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                   1);
            ::dup2(nNull, 2);
            std::vector<char*> argv{const_cast<char*>(VORNIK_CLI_PATH)};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Exit code, or 128 + signal.
    int Wait() {
        if (m_nStatus < 0) {
            int nStatus = 0;
            ::waitpid(m_pid, &nStatus, 0);
            m_nStatus = nStatus;
        }
        return WIFEXITED(m_nStatus) ? WEXITSTATUS(m_nStatus) : 128 + WTERMSIG(m_nStatus);
    }
    bool Ended() {
        int nStatus = 0;
        if (m_nStatus < 0 && ::waitpid(m_pid, &nStatus, WNOHANG) == m_pid)
            m_nStatus = nStatus;
        return m_nStatus >= 0;
    }
    void Signal(int n) { ::kill(m_pid, n); }

  private:
    pid_t m_pid = -1;
    int m_nStatus = -1;
};

// Waits until the run is overwriting: a round saves all it writes before its first write, so
// once the journal holds more than the first round (128 MiB at the start and the samples) the
// first round's writes are on the card and the second round's saves have begun.
// Until the run has a journal and has overwritten some of the card under it (its first round's
// writes wait for the journal's sync). The journal's size tells nothing: blank blocks are kept
// as headers alone.
bool WaitForJournal(const std::string& strFolder, const CFaultDisk& disk) {
    namespace fs = std::filesystem;
    // The rig counts from its start; the run, just begun, has not written a MiB yet.
    const std::optional<FAULTDISK_STATS> first = disk.Stats();
    if (!first)
        return false;
    for (int i = 0; i < 3000; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(strFolder + "/vornik", ec))
            if (e.path().extension() == ".vjournal") {
                const std::optional<FAULTDISK_STATS> stats = disk.Stats();
                if (stats && stats->nWrittenBytes > first->nWrittenBytes + 32 * M)
                    return true;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string FindJournal(const std::string& strFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(strFolder + "/vornik", ec))
        if (e.path().extension() == ".vjournal")
            return e.path().string();
    return {};
}

// The number after "key": in a JSON text, or -1 when the key is absent.
long long JsonNumber(const std::string& strJson, const std::string& strKey) {
    const std::string strTag = "\"" + strKey + "\":";
    const size_t n = strJson.find(strTag);
    if (n == std::string::npos)
        return -1;
    return std::strtoll(strJson.c_str() + n + strTag.size(), nullptr, 10);
}

// The bad ranges of a JSON verdict: (first sector, sectors, kind) of each.
struct JSON_RANGE {
    long long nFirst = 0, nCount = 0;
    std::string strKind;
};
std::vector<JSON_RANGE> JsonBadRanges(const std::string& strJson) {
    std::vector<JSON_RANGE> ranges;
    const size_t nList = strJson.find("\"bad_ranges\":[");
    if (nList == std::string::npos)
        return ranges;
    const size_t nEnd = strJson.find(']', nList);
    for (size_t n = strJson.find('{', nList); n < nEnd; n = strJson.find('{', n + 1)) {
        const std::string strOne = strJson.substr(n, strJson.find('}', n) - n + 1);
        JSON_RANGE r;
        r.nFirst = JsonNumber(strOne, "first_sector");
        r.nCount = JsonNumber(strOne, "sectors");
        const size_t nKind = strOne.find("\"kind\":\"");
        if (nKind != std::string::npos)
            r.strKind = strOne.substr(nKind + 8, strOne.find('"', nKind + 8) - nKind - 8);
        ranges.push_back(r);
    }
    return ranges;
}

// What every mode must conclude about one card: the kind of verdict per mode, and the real size,
// where the card stopped storing, or where its bad sectors are.
enum ECliMode { kDefault, kAddress, kKeep, kProbe, kStoppedHalfWay, kModes };
struct CLI_CARD {
    const char* pszName;
    FAULTDISK_CONFIG config;
    const char* kinds[kModes];         // nullptr: that mode is not run on this card
    const char* pszBytesKey = nullptr; // with nBytes and nWithin; nullptr: none to check
    uint64_t nBytes = 0, nWithin = 0;
    // Every bad range reported lies in [nBadFirst, nBadLast]; with bExact it is exactly that.
    uint64_t nBadFirst = 0, nBadLast = 0;
    bool bExact = false;
    bool bNoSlowRegions = false;
    // The stop request of the stopped column goes out once the card has taken this many bytes
    // of writes: past the capacity check, half way through the write pass.
    uint64_t nStopAfterWritten = 0;
};
void PrintTo(const CLI_CARD& c, std::ostream* os) {
    *os << c.pszName;
}

class CliCards : public ::testing::TestWithParam<CLI_CARD> {};

// Runs one mode on a fresh card; the JSON it printed and its exit code.
int RunMode(const CLI_CARD& c, ECliMode eMode, std::string& strOut) {
    static const std::vector<std::string> kArgs[kModes] = {
        {"diagnose", "--yes", "--json"},
        {"diagnose", "--pattern", "address", "--yes", "--json"},
        {"diagnose", "--non-destructive", "--yes", "--json"},
        {"probe", "--yes", "--json"},
        {"diagnose", "--yes", "--json"}};
    CFaultDisk disk(c.config);
    if (!disk.Start()) {
        ADD_FAILURE() << disk.Error();
        return -1;
    }
    CTempDir cache;
    std::vector<std::string> args = kArgs[eMode];
    args.push_back(disk.Node());
    if (eMode != kStoppedHalfWay) {
        std::vector<std::string> argv{"env", "XDG_CACHE_HOME=" + cache.Path(), VORNIK_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, &strOut);
    }
    // Ctrl-C once the card has taken the writes that put the run half way.
    const std::string strJson = cache.File("out.json");
    CCliRun run(args, cache.Path(), strJson);
    bool bSent = false;
    while (!run.Ended()) {
        const auto stats = disk.Stats();
        if (!bSent && stats && stats->nWrittenBytes >= c.nStopAfterWritten) {
            run.Signal(SIGINT);
            bSent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::ifstream f(strJson);
    strOut.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bSent) << "the run ended before it was half way";
    return run.Wait();
}

// Cards of each kind through the command line in every mode a user can pick, default options
// first, judged by the JSON the run prints.
TEST_P(CliCards, EveryModeGivesTheRightVerdict) {
    VORNIK_REQUIRE_FUSE();
    const CLI_CARD& c = GetParam();
    static const char* const kModeNames[kModes] = {"diagnose", "diagnose --pattern address",
                                                   "diagnose --non-destructive", "probe",
                                                   "diagnose, stopped half way"};
    for (int m = 0; m < kModes; ++m) {
        if (!c.kinds[m])
            continue;
        SCOPED_TRACE(kModeNames[m]);
        std::string strOut;
        const int nExit = RunMode(c, ECliMode(m), strOut);
        const std::string strKind = c.kinds[m];
        EXPECT_EQ(nExit, strKind == "no-errors" ? 0 : strKind == "stopped" ? 2 : 1) << strOut;
        EXPECT_NE(strOut.find("\"verdict\":\"" + strKind + "\""), std::string::npos) << strOut;
        if (strKind == "no-errors")
            continue;
        EXPECT_EQ(strOut.find("No errors"), std::string::npos) << strOut;
        if (c.pszBytesKey) {
            const long long n = JsonNumber(strOut, c.pszBytesKey);
            EXPECT_LE(std::llabs(n - (long long)c.nBytes), (long long)c.nWithin) << strOut;
        }
        if (c.nBadLast) {
            const std::vector<JSON_RANGE> ranges = JsonBadRanges(strOut);
            EXPECT_FALSE(ranges.empty()) << strOut;
            for (const JSON_RANGE& r : ranges) {
                EXPECT_GE(r.nFirst, (long long)c.nBadFirst) << strOut;
                EXPECT_LE(r.nFirst + r.nCount - 1, (long long)c.nBadLast) << strOut;
                if (c.bExact) {
                    EXPECT_EQ(r.nFirst, (long long)c.nBadFirst) << strOut;
                    EXPECT_EQ(r.nFirst + r.nCount - 1, (long long)c.nBadLast) << strOut;
                }
            }
        }
        if (c.bNoSlowRegions && m != kProbe) {
            EXPECT_NE(strOut.find("\"slow_regions\":[]"), std::string::npos) << strOut;
        }
    }
}

// About 5 ms per MiB: a stop request lands close to where it was sent.
constexpr uint64_t kSlowUs = 5000;
INSTANTIATE_TEST_SUITE_P(
    Rig, CliCards,
    ::testing::Values(
        CLI_CARD{.pszName = "genuine",
                 .config = FAULTDISK_CONFIG().ImageBytes(96 * M).Slow(0, 96 * 2048 - 1, kSlowUs),
                 .kinds = {"no-errors", "no-errors", "no-errors", "no-errors", "stopped"},
                 .nStopAfterWritten = 144 * M},
        CLI_CARD{
            .pszName = "wraparound at 64 MiB",
            .config = FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(256 * M).Slow(0, 256 * 2048 - 1,
                                                                                       kSlowUs),
            .kinds = {"fake-capacity", "fake-capacity", "fake-capacity", "fake-capacity", "fake-capacity"},
            .pszBytesKey = "real_bytes",
            .nBytes = 64 * M,
            .nWithin = M,
            // The probe finds the real end during the first write pass, which then covers the 64 MiB
            // below it: 400 MiB written in all, the pass's last 64.
            .nStopAfterWritten = 368 * M},
        CLI_CARD{
            .pszName = "limbo at 64 MiB behind an 8 MiB cache of writes past the end",
            .config = FAULTDISK_CONFIG().ImageBytes(64 * M).ClaimedBytes(256 * M).Limbo().WriteCacheBeyondEnd(
                8 * M),
            .kinds = {"fake-capacity", "fake-capacity", "fake-capacity", "fake-capacity", nullptr},
            .pszBytesKey = "real_bytes",
            .nBytes = 64 * M,
            .nWithin = M},
        // Located to the first block read back that was written after the card stopped storing.
        CLI_CARD{
            .pszName = "stops storing after 48 MiB",
            .config = FAULTDISK_CONFIG().ImageBytes(128 * M).StopStoringAfterMiB(48),
            .kinds = {"stopped-storing", "stopped-storing", "stopped-storing", "stopped-storing", nullptr},
            .pszBytesKey = "stopped_storing_after_bytes",
            .nBytes = 48 * M,
            .nWithin = 4 * M},
        CLI_CARD{.pszName = "32 sectors that flip a bit",
                 .config = FAULTDISK_CONFIG().ImageBytes(96 * M).Flip(60000, 60031),
                 .kinds = {"bad-sectors", "bad-sectors", "bad-sectors", "bad-sectors", nullptr},
                 .nBadFirst = 60000,
                 .nBadLast = 60031,
                 .bExact = true},
        // Reads there fail nine times in ten: every read pass meets it, and a sector that
        // failed once may read when tried again (unstable).
        CLI_CARD{.pszName = "4 MiB of flaky reads",
                 .config = FAULTDISK_CONFIG().ImageBytes(96 * M).Flaky(50000, 58191, 90).Seed(7),
                 .kinds = {"bad-sectors", "bad-sectors", "bad-sectors", "bad-sectors", nullptr},
                 .nBadFirst = 50000,
                 .nBadLast = 58191},
        // Fast for 16 MiB, then 10 ms per MiB: the card as a whole is slow, no stretch of it.
        CLI_CARD{.pszName = "SLC-style write cache",
                 .config = FAULTDISK_CONFIG().ImageBytes(96 * M).SlcCache(16, 10000),
                 .kinds = {"no-errors", "no-errors", "no-errors", "no-errors", nullptr},
                 .bNoSlowRegions = true}),
    [](const ::testing::TestParamInfo<CLI_CARD>& info) { return std::to_string(info.index); });

TEST(CapacityProbeRig, CliLeavesTheDiskAsItWas) {
    VORNIK_REQUIRE_FUSE();
    // 512 MiB claimed, 256 MiB real, limbo; about 30 ms per MiB so a run takes some seconds.
    CFaultDisk disk(
        FAULTDISK_CONFIG().ImageBytes(256 * M).ClaimedBytes(512 * M).Limbo().Slow(0, 512 * 2048 - 1, 30000));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    FillUserData(disk.ImagePath(), 256 * M);
    const std::string strBefore = FileSha256(disk.ImagePath());
    CTempDir cache;

    {
        SCOPED_TRACE("whole run");
        CCliRun run({"probe", disk.Node(), "--json"}, cache.Path());
        EXPECT_EQ(run.Wait(), 1); // fake
        EXPECT_EQ(FileSha256(disk.ImagePath()), strBefore);
        EXPECT_EQ(FindJournal(cache.Path()), "");
    }
    {
        SCOPED_TRACE("Ctrl-C");
        CCliRun run({"probe", disk.Node()}, cache.Path());
        ASSERT_TRUE(WaitForJournal(cache.Path(), disk));
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(), 2);
        EXPECT_EQ(FileSha256(disk.ImagePath()), strBefore);
        EXPECT_EQ(FindJournal(cache.Path()), "");
    }
    {
        SCOPED_TRACE("kill -9, then --restore");
        CCliRun run({"probe", disk.Node()}, cache.Path());
        ASSERT_TRUE(WaitForJournal(cache.Path(), disk));
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait(), 128 + SIGKILL);
        std::string strJournal = FindJournal(cache.Path());
        ASSERT_NE(strJournal, "");
        EXPECT_NE(FileSha256(disk.ImagePath()), strBefore); // stamps are on the card now
        CCliRun restore({"probe", "--restore", strJournal}, cache.Path());
        EXPECT_EQ(restore.Wait(), 0);
        EXPECT_EQ(FileSha256(disk.ImagePath()), strBefore);
        EXPECT_EQ(FindJournal(cache.Path()), "");
    }
}

} // namespace
