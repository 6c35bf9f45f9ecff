// Steadiness and accuracy of the speed test's packet figures, and the overhead of its full range
// test, on a loop device over a disk-backed image and on the fault rig throttled to card-like
// rates. References are measured in the same run on the same device:
//  - the packet test (direct mode, as a run does it) twice in a row: how far the two runs'
//    figures lie apart per size, as the larger over the smaller, for the run's budget and, for
//    comparison, for a single pass of 512 KiB per size;
//  - each packet figure against fio's sustained rate (psync, direct=1, QD1, the same block size,
//    over the bytes the run timed for that size, time-based for a second), as the ratio ours/fio,
//    and fio run twice the same way: how far apart the device's own figures lie;
//  - the full range test (read a MiB, write it back, per MiB) against dd doing the same in place
//    (bs=1M, iflag=direct, oflag=direct, conv=notrunc), as the ratio of our throughput to dd's.
// The steadiest device of the set is a loop device over an image in /dev/shm, throttled by the
// kernel's block I/O limits (cgroup v1 blkio.throttle.*, or v2 io.max) to a card's rate and, for
// small requests, a card's requests per second: the bench process joins a cgroup of its own for
// that part and leaves and removes it after, so fio, which it starts, is held to the same limits.
// Needs root, losetup and fio. The disk image lives in $VORNIK_BENCH_DIR (default /var/tmp).
// Writes only to the loop devices and the rig it attaches itself, and detaches exactly those.
// VORNIK_BENCH_RIG_ONLY=1 runs the throttled devices alone (the loop in memory and the rig),
// VORNIK_BENCH_SHM_ONLY=1 the loop in memory alone.
#include "device/PosixBlockDevice.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/CSteadySpeedClock.h"
#include "speed/SpeedTest.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kImageMiB = 256;
constexpr int kRangeRounds = 3;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string Trimmed(std::string str) {
    while (!str.empty() && (str.back() == '\n' || str.back() == ' '))
        str.pop_back();
    return str;
}

bool WriteFile(const std::string& strPath, const std::string& strText) {
    std::ofstream out(strPath);
    out << strText;
    out.flush();
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A loop device over an image the bench makes, detached and removed on destruction.
class CLoopImage {
  public:
    CLoopImage(const std::string& strImage, uint64_t nMiB, bool bDirectIo) : m_strImage(strImage) {
        if (RunCommand({"sh", "-c",
                        "head -c " + std::to_string(nMiB) + "M /dev/urandom > '" + strImage + "'"}) != 0) {
            m_strError = "cannot create " + strImage;
            return;
        }
        std::string strNode;
        std::vector<std::string> argv = {"losetup", "-f", "--show"};
        if (bDirectIo)
            argv.push_back("--direct-io=on");
        argv.push_back(strImage);
        if (RunCommand(argv, &strNode) != 0) {
            m_strError = "losetup failed";
            return;
        }
        m_strNode = Trimmed(strNode);
    }
    ~CLoopImage() {
        if (!m_strNode.empty())
            RunCommand({"losetup", "-d", m_strNode});
        std::error_code ec;
        std::filesystem::remove(m_strImage, ec);
    }
    CLoopImage(const CLoopImage&) = delete;
    CLoopImage& operator=(const CLoopImage&) = delete;
    const std::string& Node() const { return m_strNode; }
    const std::string& Error() const { return m_strError; }

  private:
    std::string m_strImage;
    std::string m_strNode;
    std::string m_strError;
};

// Block I/O limits on one device for this process and the commands it starts: a cgroup of the
// bench's own, which the process joins on construction and leaves, removing it, on destruction.
// cgroup v2 needs the io controller enabled for the root's children (not enabled here: that is a
// setting of the whole system); v1 needs the blkio hierarchy.
struct IO_LIMITS {
    uint64_t nBytesPerSecond = 0; // both directions; 0: no limit
    uint64_t nIops = 0;           // both directions; 0: no limit
};

class CThrottleGroup {
  public:
    CThrottleGroup(const std::string& strNode, const IO_LIMITS& limits) {
        struct stat st {};
        if (::stat(strNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            m_strError = strNode + " is not a block device";
            return;
        }
        const std::string strDev =
            std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        const std::string strName = "vornik-speed-bench-" + std::to_string(::getpid());
        if (ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find("io") != std::string::npos) {
            m_strHome = "/sys/fs/cgroup/" + OwnGroup("0::");
            m_strGroup = "/sys/fs/cgroup/" + strName;
            auto limit = [](const char* pszKey, uint64_t n) {
                return n ? std::string(" ") + pszKey + "=" + std::to_string(n) : std::string();
            };
            if (!MakeGroup())
                return;
            if (!WriteFile(m_strGroup + "/io.max", strDev + limit("rbps", limits.nBytesPerSecond) +
                                                       limit("wbps", limits.nBytesPerSecond) +
                                                       limit("riops", limits.nIops) +
                                                       limit("wiops", limits.nIops))) {
                Fail("io.max cannot be set");
                return;
            }
        } else if (std::filesystem::exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device")) {
            m_strHome = "/sys/fs/cgroup/blkio" + OwnGroup("blkio:");
            m_strGroup = "/sys/fs/cgroup/blkio/" + strName;
            if (!MakeGroup())
                return;
            const std::pair<const char*, uint64_t> files[] = {{"read_bps_device", limits.nBytesPerSecond},
                                                              {"write_bps_device", limits.nBytesPerSecond},
                                                              {"read_iops_device", limits.nIops},
                                                              {"write_iops_device", limits.nIops}};
            for (const auto& f : files)
                if (f.second && !WriteFile(m_strGroup + "/blkio.throttle." + f.first,
                                           strDev + " " + std::to_string(f.second))) {
                    Fail(std::string("blkio.throttle.") + f.first + " cannot be set");
                    return;
                }
        } else {
            m_strError = "neither cgroup v2 with the io controller nor the v1 blkio hierarchy is there";
            return;
        }
        if (!WriteFile(m_strGroup + "/cgroup.procs", std::to_string(::getpid()))) {
            Fail("the bench cannot join " + m_strGroup);
            return;
        }
        m_bJoined = true;
    }
    ~CThrottleGroup() { Leave(); }
    CThrottleGroup(const CThrottleGroup&) = delete;
    CThrottleGroup& operator=(const CThrottleGroup&) = delete;
    bool Ok() const { return m_bJoined; }
    const std::string& Error() const { return m_strError; }

  private:
    // This process's group in the hierarchy whose /proc/self/cgroup line holds strKey.
    static std::string OwnGroup(const std::string& strKey) {
        std::istringstream in(ReadFile("/proc/self/cgroup"));
        for (std::string strLine; std::getline(in, strLine);) {
            const size_t nAt = strLine.find(strKey);
            if (nAt != std::string::npos && (nAt == 0 || strLine[nAt - 1] == ':'))
                return strLine.substr(nAt + strKey.size());
        }
        return "/";
    }
    bool MakeGroup() {
        if (::mkdir(m_strGroup.c_str(), 0755) != 0) {
            m_strError = "cannot create " + m_strGroup;
            m_strGroup.clear();
            return false;
        }
        return true;
    }
    void Fail(const std::string& strWhy) {
        m_strError = strWhy;
        Leave();
    }
    void Leave() {
        if (m_bJoined)
            WriteFile(m_strHome + "/cgroup.procs", std::to_string(::getpid()));
        m_bJoined = false;
        if (!m_strGroup.empty())
            ::rmdir(m_strGroup.c_str());
        m_strGroup.clear();
    }

    std::string m_strHome;
    std::string m_strGroup;
    std::string m_strError;
    bool m_bJoined = false;
};

// fio's sustained bandwidth in bytes per second for one direction: the block size over the
// first nBytes of the device, repeated for a second.
double FioBandwidth(const std::string& strNode, const char* pszRw, uint32_t nBlock, uint64_t nBytes) {
    std::string strOut;
    int rc = RunCommand({"fio", "--name=ref", "--filename=" + strNode, std::string("--rw=") + pszRw,
                         "--bs=" + std::to_string(nBlock), "--size=" + std::to_string(nBytes),
                         "--ioengine=psync", "--direct=1", "--iodepth=1", "--numjobs=1", "--invalidate=0",
                         "--time_based", "--runtime=1", "--output-format=json"},
                        &strOut);
    if (rc != 0)
        return 0.0;
    const std::string strSection = std::string("\"") + (pszRw[0] == 'r' ? "read" : "write") + "\" : {";
    size_t nAt = strOut.find(strSection);
    if (nAt == std::string::npos)
        return 0.0;
    nAt = strOut.find("\"bw_bytes\" : ", nAt);
    return nAt == std::string::npos ? 0.0 : std::atof(strOut.c_str() + nAt + 13);
}

class CQuietReceiver : public CSpeedTestReceiver {
  public:
    void OnSpeedProgress(ProgressKind, uint32_t) override {}
    void OnSpeedDone(uint32_t nCode) override { m_nCode = nCode; }
    uint32_t m_nCode = 0;
};

// The packet test alone, in direct mode, as a run makes it.
bool PacketRun(CSpeedMedium& medium, const PACKET_BUDGET& budget, PACKET_RESULTS& out, double& dSeconds) {
    SpeedTestParam param;
    param.bDirect = 1;
    param.bRangeTest = 0;
    param.packetBudget = budget;
    param.pPacketResults = &out;
    CQuietReceiver receiver;
    CRunControl control;
    const auto t0 = Clock::now();
    SpeedTestThread(param, medium, receiver, control);
    dSeconds = Seconds(Clock::now() - t0);
    return receiver.m_nCode == 0;
}

double Spread(double a, double b) {
    const double lo = std::min(a, b), hi = std::max(a, b);
    return lo > 0 ? hi / lo : 0.0;
}

// Two runs with each budget, then fio over what the second run of the budget timed.
// bOnePass adds the single pass per size, which a device throttled by the kernel lets through as
// a burst (it says nothing there).
void PacketFigures(const std::string& strNode, const char* pszWhat, bool bOnePass) {
    CDiskSpeedMedium medium(strNode, "", false);
    struct {
        const char* pszName;
        PACKET_BUDGET budget;
    } budgets[] = {{"one pass of 512 KiB (one packet from 1M up)", PACKET_BUDGET{0.0, 0}},
                   {"the run's budget (0.5 s or 64 MiB per size and direction)", PACKET_BUDGET{}}};
    for (const auto& b : budgets) {
        if (!bOnePass && b.budget.nMaxBytes == 0)
            continue;
        PACKET_RESULTS runs[2];
        double dSeconds[2] = {0, 0};
        // The kernel's limits credit a direction for the time since its slice began, less what it
        // sent: reads of large blocks just before (below the limit on requests) would let a run's
        // first 8k reads through faster. A pause longer than the slice (100 ms) starts each run
        // as the second one starts without it, behind the first one's writes.
        auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
        bool bOk = true;
        for (int r = 0; r < 2 && bOk; ++r) {
            pause();
            bOk = PacketRun(medium, b.budget, runs[r], dSeconds[r]);
        }
        if (!bOk) {
            std::printf("  %s: a packet run failed\n", pszWhat);
            return;
        }
        const bool bWithFio = b.budget.nMaxBytes > 0;
        std::printf("\n%s, %s; runs of %.1f s and %.1f s\n", pszWhat, b.pszName, dSeconds[0], dSeconds[1]);
        std::printf("  %-5s %9s %9s %6s %9s %6s | %9s %9s %6s %9s %6s  MB/s\n", "size", "read 1", "read 2",
                    "apart", bWithFio ? "fio" : "", bWithFio ? "ratio" : "", "write 1", "write 2", "apart",
                    bWithFio ? "fio" : "", bWithFio ? "ratio" : "");
        double dWorst = 1.0, dRatioLo = 1e9, dRatioHi = 0.0, dFioWorst = 1.0;
        for (int i = 0; i < PACKET_COUNT; ++i) {
            const double r1 = runs[0].Read(i), r2 = runs[1].Read(i);
            const double w1 = runs[0].Write(i), w2 = runs[1].Write(i);
            dWorst = std::max({dWorst, Spread(r1, r2), Spread(w1, w2)});
            std::printf("  %-5s %9.1f %9.1f %6.3f", g_packetSizes[i].pszChartLabel, r1, r2, Spread(r1, r2));
            double dFioRead = 0, dFioWrite = 0;
            if (bWithFio) {
                const uint32_t nBlock = g_packetSizes[i].nBytes;
                dFioRead =
                    FioBandwidth(strNode, "read", nBlock, std::max<uint64_t>(runs[1].nReadBytes[i], nBlock)) /
                    1e6;
                dFioWrite = FioBandwidth(strNode, "write", nBlock,
                                         std::max<uint64_t>(runs[1].nWriteBytes[i], nBlock)) /
                            1e6;
                // fio once more over the same bytes: how far the device itself lies apart.
                const double dFioRead2 =
                    FioBandwidth(strNode, "read", nBlock, std::max<uint64_t>(runs[1].nReadBytes[i], nBlock)) /
                    1e6;
                const double dFioWrite2 = FioBandwidth(strNode, "write", nBlock,
                                                       std::max<uint64_t>(runs[1].nWriteBytes[i], nBlock)) /
                                          1e6;
                dFioWorst = std::max({dFioWorst, Spread(dFioRead, dFioRead2), Spread(dFioWrite, dFioWrite2)});
                for (double d : {dFioRead > 0 ? r2 / dFioRead : 0.0, dFioWrite > 0 ? w2 / dFioWrite : 0.0}) {
                    dRatioLo = std::min(dRatioLo, d);
                    dRatioHi = std::max(dRatioHi, d);
                }
                std::printf(" %9.1f %6.3f", dFioRead, dFioRead > 0 ? r2 / dFioRead : 0.0);
            } else {
                std::printf(" %9s %6s", "", "");
            }
            std::printf(" | %9.1f %9.1f %6.3f", w1, w2, Spread(w1, w2));
            if (bWithFio)
                std::printf(" %9.1f %6.3f\n", dFioWrite, dFioWrite > 0 ? w2 / dFioWrite : 0.0);
            else
                std::printf("\n");
        }
        std::printf("  the two runs lie at most %.3fx apart (target below 1.05)", dWorst);
        if (bWithFio)
            std::printf("; ours / fio %.3f to %.3f (target 0.90-1.10); two fio runs lie at most %.3fx apart",
                        dRatioLo, dRatioHi, dFioWorst);
        std::printf("\n");
        if (bWithFio)
            std::printf("  %s\n", dFioWorst <= 1.02
                                      ? "fio agrees with itself within 2 %: the device is steady enough "
                                        "to judge ours by"
                                      : "fio's own runs differ by more than 2 %: the device (or the "
                                        "machine's load) is not steady enough to judge ours by");
    }
}

// The same on the rig throttled over its whole range to card-like rates: a loop device served
// from the host's cache runs at 1-2 GB/s, where the machine's noise is the larger part.
void ThrottledRig() {
    constexpr uint64_t kRigBytes = 96 * 1048576ull;
    for (double dRate : {20.0, 90.0}) {
        const uint64_t nUsPerMiB = static_cast<uint64_t>(1048576.0 / dRate);
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(kRigBytes).Slow(0, kRigBytes / 512 - 1, nUsPerMiB));
        if (!disk.Start()) {
            std::printf("\nrig at %.0f MB/s not started: %s\n", dRate, disk.Error().c_str());
            continue;
        }
        char sz[96];
        std::snprintf(sz, sizeof sz, "fault rig throttled to %.0f MB/s (%s)", dRate, disk.Node().c_str());
        PacketFigures(disk.Node(), sz, true);
    }
}

// A loop device over an image in memory: unthrottled it is the fast case (no device of its own,
// the copy is the machine's memory bandwidth); throttled it is as steady as the limits.
void ThrottledLoop() {
    CLoopImage loop("/dev/shm/vornik-speed-bench-" + std::to_string(::getpid()) + ".img", 128, false);
    if (loop.Node().empty()) {
        std::printf("\nloop device in /dev/shm not attached: %s\n", loop.Error().c_str());
        return;
    }
    // Rates of cards: the limit on requests per second holds the small sizes below the rate, as
    // a card's time per command does. The kernel keeps its limits per slice of 100 ms and lets a
    // direction that starts again after a short while send ahead of them: where a size's 64 MiB
    // take only a few slices (0.32 s at 200 MB/s, 0.16 s at 400) the large sizes run above the
    // limit, by a few per cent at 200 and up to twice at 400, while fio, which runs a second
    // without a pause, stays at it. So the card rates (20, 90 MB/s, where every direction runs
    // its 0.5 s) are the steady reference; the fast ones show what the figures do there and, by
    // fio's two runs, how much of that is the device and the machine.
    struct {
        double dMBps;
        uint64_t nIops;
    } rates[] = {{20, 1000}, {90, 3000}, {200, 6000}, {400, 10000}, {0, 0}};
    for (const auto& r : rates) {
        char sz[128];
        if (r.dMBps == 0) {
            std::snprintf(sz, sizeof sz, "loop device in /dev/shm, unthrottled (%s)", loop.Node().c_str());
            PacketFigures(loop.Node(), sz, false);
            continue;
        }
        CThrottleGroup group(loop.Node(), IO_LIMITS{static_cast<uint64_t>(r.dMBps * 1e6), r.nIops});
        if (!group.Ok()) {
            std::printf("\nloop device in /dev/shm not throttled: %s\n", group.Error().c_str());
            return;
        }
        std::snprintf(sz, sizeof sz,
                      "loop device in /dev/shm throttled to %.0f MB/s and %llu requests/s (%s)", r.dMBps,
                      static_cast<unsigned long long>(r.nIops), loop.Node().c_str());
        PacketFigures(loop.Node(), sz, false);
    }
}

// The loop device over the disk-backed image: the packet figures, then the full range test
// against dd doing the same in place.
void DiskLoop(const std::string& strNode, const std::string& strImage) {
    std::printf("speed bench on %s (%llu MiB image in %s)\n", strNode.c_str(), (unsigned long long)kImageMiB,
                strImage.c_str());
    PacketFigures(strNode, ("loop device " + strNode).c_str(), true);

    std::printf("\nfull range test over %llu MiB, best of %d: ours / dd in place (bs=1M, O_DIRECT)\n",
                (unsigned long long)kImageMiB, kRangeRounds);
    CDiskSpeedMedium medium(strNode, "", false);
    CSteadySpeedClock clock;
    double dOurs = 1e30, dDd = 1e30;
    PACKET_RESULTS packets;
    RunCommand({"dd", "if=" + strNode, "of=/dev/null", "bs=1M", "iflag=direct", "status=none"}); // warm-up
    for (int r = 0; r < kRangeRounds; ++r) {
        SpeedTestParam param;
        param.bDirect = 1;
        param.pPacketResults = &packets;
        param.packetBudget = PACKET_BUDGET{0.0, 0}; // the range part is timed alone
        param.nRangeCount = static_cast<uint32_t>(kImageMiB);
        CQuietReceiver receiver;
        CRunControl control;
        const auto t0 = Clock::now();
        SpeedTestThread(param, medium, receiver, control, clock);
        const double dRun = Seconds(Clock::now() - t0);
        if (receiver.m_nCode != 0) {
            std::printf("  run failed with code %u\n", receiver.m_nCode);
            break;
        }
        dOurs = std::min(dOurs, dRun);
        auto t1 = Clock::now();
        RunCommand({"dd", "if=" + strNode, "of=" + strNode, "bs=1M", "iflag=direct", "oflag=direct",
                    "conv=notrunc", "status=none"});
        dDd = std::min(dDd, Seconds(Clock::now() - t1));
    }
    const double dMiB = static_cast<double>(kImageMiB);
    std::printf(
        "  ours %.1f MiB/s (read + write back, with one packet pass per size), dd %.1f MiB/s, ratio %.3f\n",
        dMiB / dOurs, dMiB / dDd, dDd / dOurs);
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("speed bench: needs root for loop devices; skipped\n");
        return 0;
    }
    if (RunCommand({"fio", "--version"}) != 0) {
        std::printf("speed bench: fio is not installed; skipped\n");
        return 0;
    }
    if (std::getenv("VORNIK_BENCH_SHM_ONLY")) {
        ThrottledLoop();
        return 0;
    }
    if (std::getenv("VORNIK_BENCH_RIG_ONLY")) {
        ThrottledLoop();
        ThrottledRig();
        return 0;
    }
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    const std::string strImage =
        std::string(pszDir && *pszDir ? pszDir : "/var/tmp") + "/vornik-speed-bench.img";
    {
        CLoopImage loop(strImage, kImageMiB, true);
        if (loop.Node().empty()) {
            std::printf("speed bench: %s\n", loop.Error().c_str());
            return 1;
        }
        DiskLoop(loop.Node(), strImage);
    }
    ThrottledLoop();
    ThrottledRig();
    return 0;
}
