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
// Needs root, losetup and fio. The image lives in $VORNIK_BENCH_DIR (default /var/tmp). Writes
// only to the loop device and the rig it attaches itself, and detaches exactly those.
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
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kImageMiB = 256;
constexpr int kRangeRounds = 3;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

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
void PacketFigures(const std::string& strNode, const char* pszWhat, bool bFio) {
    CDiskSpeedMedium medium(strNode, "", false);
    struct {
        const char* pszName;
        PACKET_BUDGET budget;
    } budgets[] = {{"one pass of 512 KiB (one packet from 1M up)", PACKET_BUDGET{0.0, 0}},
                   {"the run's budget (0.5 s or 64 MiB per size and direction)", PACKET_BUDGET{}}};
    for (const auto& b : budgets) {
        PACKET_RESULTS runs[2];
        double dSeconds[2] = {0, 0};
        if (!PacketRun(medium, b.budget, runs[0], dSeconds[0]) ||
            !PacketRun(medium, b.budget, runs[1], dSeconds[1])) {
            std::printf("  %s: a packet run failed\n", pszWhat);
            return;
        }
        const bool bWithFio = bFio && b.budget.nMaxBytes > 0;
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
    if (std::getenv("VORNIK_BENCH_RIG_ONLY")) {
        ThrottledRig();
        return 0;
    }
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    const std::string strImage =
        std::string(pszDir && *pszDir ? pszDir : "/var/tmp") + "/vornik-speed-bench.img";
    if (RunCommand({"sh", "-c",
                    "head -c " + std::to_string(kImageMiB) + "M /dev/urandom > '" + strImage + "'"}) != 0) {
        std::printf("speed bench: cannot create %s\n", strImage.c_str());
        return 1;
    }
    std::string strNode;
    if (RunCommand({"losetup", "-f", "--show", "--direct-io=on", strImage}, &strNode) != 0) {
        std::printf("speed bench: losetup failed\n");
        std::filesystem::remove(strImage);
        return 1;
    }
    while (!strNode.empty() && (strNode.back() == '\n' || strNode.back() == ' '))
        strNode.pop_back();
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

    RunCommand({"losetup", "-d", strNode});
    std::filesystem::remove(strImage);
    ThrottledRig();
    return 0;
}
