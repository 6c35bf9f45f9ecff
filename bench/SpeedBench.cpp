// Accuracy and overhead of the speed test on a loop device over a disk-backed image, against
// references measured in the same run on the same device:
//  - each direct-mode packet pass against fio (psync, direct=1, QD1, same block size, same
//    bytes from offset 0), as the ratio of our MB/s to fio's;
//  - the full range test (read a MiB, write it back, per MiB) against dd doing the same in place
//    (bs=1M, iflag=direct, oflag=direct, conv=notrunc), as the ratio of our throughput to dd's.
//  - the packet passes from 64 KiB up on the fault rig throttled over its whole range to 20, 40
//    and 90 MB/s, against fio on the same device: a loop device served from the host's cache
//    runs at 1-2 GB/s, where the spread of one pass hides what a card-like rate shows.
// Rounds alternate between ours and the reference so drifts of the shared host's storage hit
// both alike. Needs root, losetup and fio. The image lives in $VORNIK_BENCH_DIR (default /var/tmp).
// Writes only to the loop device it attaches itself, and detaches exactly that one.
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kImageMiB = 256;
constexpr int kRounds = 5;
constexpr int kRangeRounds = 3;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// fio's bandwidth in bytes per second for the direction's section of its JSON output.
double FioBandwidth(const std::string& strNode, const char* pszRw, uint32_t nBlock, uint64_t nBytes,
                    int nLoops) {
    std::string strOut;
    int rc = RunCommand({"fio", "--name=ref", "--filename=" + strNode, std::string("--rw=") + pszRw,
                         "--bs=" + std::to_string(nBlock), "--size=" + std::to_string(nBytes),
                         "--ioengine=psync", "--direct=1", "--iodepth=1", "--numjobs=1",
                         // No cache flush before each loop: direct transfers bypass the cache, and
                         // our passes do no such thing either.
                         "--invalidate=0", "--loops=" + std::to_string(nLoops), "--output-format=json"},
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

// Times the range part of a run: from the last packet to the end.
class CRangeTimer : public CSpeedTestReceiver {
  public:
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        if (eKind == PacketDone && nIndex == PACKET_COUNT - 1)
            m_start = Clock::now();
    }
    void OnSpeedDone(uint32_t nCode) override {
        m_end = Clock::now();
        m_nCode = nCode;
    }
    Clock::time_point m_start, m_end;
    uint32_t m_nCode = 0;
};

// Our packet passes against fio on the rig throttled to card-like rates (MB of 10^6 bytes).
void ThrottledRigRatios() {
    constexpr uint64_t kRigBytes = 32 * 1048576ull;
    constexpr int kRigRounds = 3;
    constexpr int kRigRepeats = 4;
    std::printf("\npacket passes on the fault rig throttled over its whole range, median of %d rounds of %d\n"
                "passes: ours / fio (psync, direct=1, QD1, same block size, same bytes), target 0.90-1.10\n",
                kRigRounds, kRigRepeats);
    CSteadySpeedClock clock;
    for (double dRate : {20.0, 40.0, 90.0}) {
        const uint64_t nUsPerMiB = static_cast<uint64_t>(1048576.0 / dRate);
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(kRigBytes).Slow(0, kRigBytes / 512 - 1, nUsPerMiB));
        if (!disk.Start()) {
            std::printf("  %.0f MB/s: rig not started: %s\n", dRate, disk.Error().c_str());
            continue;
        }
        CDiskSpeedMedium medium(disk.Node(), "", false);
        std::printf("  throttled to %.0f MB/s (%s)\n", dRate, disk.Node().c_str());
        std::printf("    %-6s %10s %10s %7s   %10s %10s %7s\n", "size", "read", "fio", "ratio", "write",
                    "fio", "ratio");
        for (int i = 3; i < PACKET_COUNT; ++i) {
            const uint32_t nBytes = g_packetSizes[i].nBytes;
            const uint32_t nBlocks = BlocksPerPass(nBytes);
            const uint64_t nPass = uint64_t(nBytes) * nBlocks;
            AlignedBuffer buffer(nPass);
            std::vector<double> ours[2], fio[2], ratio[2];
            for (int r = 0; r < kRigRounds; ++r) {
                // Whole-pass times summed, so the same bytes over the same time as fio counts them.
                uint64_t nTicks[2] = {0, 0};
                for (int k = 0; k < kRigRepeats; ++k) {
                    uint64_t nPerBlock = 0;
                    int nErrno = 0;
                    MeasurePacketPass(nBytes, PassRead, medium, nPerBlock, true, buffer.data(), clock,
                                      nErrno);
                    nTicks[0] += nPerBlock * nBlocks;
                    MeasurePacketPass(nBytes, PassWrite, medium, nPerBlock, true, buffer.data(), clock,
                                      nErrno);
                    nTicks[1] += nPerBlock * nBlocks;
                }
                const double dOurs[2] = {PacketSpeed(nPass * kRigRepeats, nTicks[0], clock),
                                         PacketSpeed(nPass * kRigRepeats, nTicks[1], clock)};
                const double dFio[2] = {FioBandwidth(disk.Node(), "read", nBytes, nPass, kRigRepeats) / 1e6,
                                        FioBandwidth(disk.Node(), "write", nBytes, nPass, kRigRepeats) / 1e6};
                for (int d = 0; d < 2; ++d) {
                    ours[d].push_back(dOurs[d]);
                    fio[d].push_back(dFio[d]);
                    ratio[d].push_back(dFio[d] > 0 ? dOurs[d] / dFio[d] : 0.0);
                }
            }
            std::printf("    %-6s %10.1f %10.1f %7.3f   %10.1f %10.1f %7.3f\n",
                        g_packetSizes[i].pszChartLabel, Median(ours[0]), Median(fio[0]), Median(ratio[0]),
                        Median(ours[1]), Median(fio[1]), Median(ratio[1]));
        }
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
        ThrottledRigRatios();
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

    // Passes per round ($VORNIK_BENCH_REPEATS): more of them smooth out a busy machine.
    const char* pszRepeats = std::getenv("VORNIK_BENCH_REPEATS");
    const int kPassRepeats = pszRepeats && std::atoi(pszRepeats) > 0 ? std::atoi(pszRepeats) : 60;
    CSteadySpeedClock clock;
    CDiskSpeedMedium medium(strNode, "", false);
    std::printf(
        "\npacket passes, median of %d interleaved rounds of %d passes each (after a warm-up round):\n"
        "ours / fio (psync, direct=1, QD1, same block size, same bytes from offset 0)\n",
        kRounds, kPassRepeats);
    std::printf("  %-6s %12s %12s %7s   %12s %12s %7s\n", "size", "read MB/s", "fio MB/s", "ratio",
                "write MB/s", "fio MB/s", "ratio");
    for (int i = 0; i < PACKET_COUNT; ++i) {
        const uint32_t nBytes = g_packetSizes[i].nBytes;
        const uint32_t nBlocks = BlocksPerPass(nBytes);
        const uint64_t nPass = uint64_t(nBytes) * nBlocks;
        AlignedBuffer buffer(nPass);
        // Our speed over nRepeats read + write pass pairs: whole-pass ticks summed, so the same
        // bytes over the same time as fio counts them.
        auto Ours = [&](int nRepeats, double& dRead, double& dWrite) {
            uint64_t nReadTicks = 0, nWriteTicks = 0;
            for (int r = 0; r < nRepeats; ++r) {
                uint64_t nPerBlock = 0;
                int nErrno = 0;
                if (MeasurePacketPass(nBytes, PassRead, medium, nPerBlock, true, buffer.data(), clock,
                                      nErrno))
                    return false;
                nReadTicks += nPerBlock * nBlocks;
                if (MeasurePacketPass(nBytes, PassWrite, medium, nPerBlock, true, buffer.data(), clock,
                                      nErrno))
                    return false;
                nWriteTicks += nPerBlock * nBlocks;
            }
            dRead = PacketSpeed(nPass * nRepeats, nReadTicks, clock);
            dWrite = PacketSpeed(nPass * nRepeats, nWriteTicks, clock);
            return true;
        };
        double dRead = 0, dWrite = 0;
        if (!Ours(4, dRead, dWrite)) {
            std::printf("  %-6s pass failed\n", g_packetSizes[i].pszChartLabel);
            continue;
        }
        FioBandwidth(strNode, "read", nBytes, nPass, 4);
        FioBandwidth(strNode, "write", nBytes, nPass, 4);
        std::vector<double> ours[2], fio[2], ratio[2];
        for (int r = 0; r < kRounds; ++r) {
            Ours(kPassRepeats, dRead, dWrite);
            const double dFioRead = FioBandwidth(strNode, "read", nBytes, nPass, kPassRepeats) / 1e6;
            const double dFioWrite = FioBandwidth(strNode, "write", nBytes, nPass, kPassRepeats) / 1e6;
            ours[0].push_back(dRead);
            ours[1].push_back(dWrite);
            fio[0].push_back(dFioRead);
            fio[1].push_back(dFioWrite);
            ratio[0].push_back(dFioRead > 0 ? dRead / dFioRead : 0.0);
            ratio[1].push_back(dFioWrite > 0 ? dWrite / dFioWrite : 0.0);
        }
        std::printf("  %-6s %12.1f %12.1f %7.3f   %12.1f %12.1f %7.3f\n", g_packetSizes[i].pszChartLabel,
                    Median(ours[0]), Median(fio[0]), Median(ratio[0]), Median(ours[1]), Median(fio[1]),
                    Median(ratio[1]));
    }

    std::printf("\nfull range test over %llu MiB, best of %d: ours / dd in place (bs=1M, O_DIRECT)\n",
                (unsigned long long)kImageMiB, kRangeRounds);
    double dOurs = 1e30, dDd = 1e30;
    PACKET_RESULTS packets;
    RunCommand({"dd", "if=" + strNode, "of=/dev/null", "bs=1M", "iflag=direct", "status=none"}); // warm-up
    for (int r = 0; r < kRangeRounds; ++r) {
        SpeedTestParam param;
        param.bDirect = 1;
        param.pPacketResults = &packets;
        param.nRangeCount = static_cast<uint32_t>(kImageMiB);
        CRangeTimer timer;
        CRunControl control;
        SpeedTestThread(param, medium, timer, control, clock);
        if (timer.m_nCode != 0) {
            std::printf("  run failed with code %u\n", timer.m_nCode);
            break;
        }
        dOurs = std::min(dOurs, Seconds(timer.m_end - timer.m_start));
        auto t0 = Clock::now();
        RunCommand({"dd", "if=" + strNode, "of=" + strNode, "bs=1M", "iflag=direct", "oflag=direct",
                    "conv=notrunc", "status=none"});
        dDd = std::min(dDd, Seconds(Clock::now() - t0));
    }
    const double dMiB = static_cast<double>(kImageMiB);
    std::printf("  ours %.1f MiB/s (read + write back), dd %.1f MiB/s, ratio %.3f\n", dMiB / dOurs,
                dMiB / dDd, dDd / dOurs);

    RunCommand({"losetup", "-d", strNode});
    std::filesystem::remove(strImage);
    ThrottledRigRatios();
    return 0;
}
