// Write + verify of a 1 GiB loop device by the surface test as the page runs it (large requests),
// in quick mode and in sector mode, against dd writing and then reading the same device with
// bs=1M and O_DIRECT, measured in the same run; and the ADDRESS pattern against a fixed byte.
// The default test as a user starts it (quick, one byte, the capacity check first) is timed whole
// against dd, and against the same test without the check: what the check adds.
// Needs root; the image lives on a disk-backed folder ($VORNIK_BENCH_DIR, default /var/tmp).
// Prints throughput ratios (best of six rounds each); the capacity check's share is the median
// of the rounds' own shares (each round runs the test with and without it back to back), once as
// the difference of the two runs' wall times (noisy on a shared machine: the check is a few
// hundredths of a second in a run of over one second) and once as the time the passes' requests
// stood aside for the check's small ones, timed at the device.
#include "bench/TimedRun.h"
#include "common/RunControl.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/DiagEngine.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Times the span from the first transfer to the end of the last one, so the pause the test makes
// after each cycle is not counted as transfer time.
class CTimedDevice : public BlockDevice {
  public:
    explicit CTimedDevice(BlockDevice& dev) : m_dev(dev) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t nOffset, void* p, uint64_t n) override {
        Begin(n);
        IoResult r = m_dev.Read(nOffset, p, n);
        End(r);
        return r;
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t n) override {
        Begin(n);
        IoResult r = m_dev.Write(nOffset, p, n);
        End(r);
        return r;
    }
    int Flush() override { return m_dev.Flush(); }
    double Elapsed() const { return Seconds(m_tLast - m_tFirst); }
    uint64_t Bytes() const { return m_nBytes; }
    // Seconds the passes' large requests stood aside for runs of small ones (the capacity check's
    // blocks and samples, a pass's last partial stretch): from the end of the request before such
    // a run, or its own start, to the start of the next large request or the last transfer's end.
    double SmallSeconds() const { return m_dSmall + (m_bInSmall ? Seconds(m_tLast - m_tSmallFrom) : 0.0); }

  private:
    // The passes move 4 MiB a request; everything else is far smaller.
    static constexpr uint64_t kSmall = 1 << 20;
    // Transfers come from two threads, never two at once (the queue drains first).
    void Begin(uint64_t n) {
        const Clock::time_point t = Clock::now();
        if (!m_bStarted)
            m_tFirst = m_tLast = t;
        m_bStarted = true;
        if (n < kSmall && !m_bInSmall) {
            m_bInSmall = true;
            m_tSmallFrom = m_tLast;
        } else if (n >= kSmall && m_bInSmall) {
            m_bInSmall = false;
            m_dSmall += Seconds(t - m_tSmallFrom);
        }
    }
    void End(const IoResult& r) {
        m_tLast = Clock::now();
        m_nBytes += r.nDone;
    }
    BlockDevice& m_dev;
    bool m_bStarted = false, m_bInSmall = false;
    Clock::time_point m_tFirst{}, m_tLast{}, m_tSmallFrom{};
    uint64_t m_nBytes = 0;
    double m_dSmall = 0;
};

class CCountingReceiver : public CDiagReceiver {
  public:
    void OnDiagError(TEST_ERROR) override { ++nErrors; }
    void OnDiagFinished() override {}
    void OnDiagAborted() override {}
    int nErrors = 0;
};

} // namespace

int main() {
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    std::string strTemplate = std::string(pszDir && *pszDir ? pszDir : "/var/tmp") + "/vornik-bench-XXXXXX";
    if (!::mkdtemp(strTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string strImage = strTemplate + "/card.img";
    const uint64_t nSize = 1ull << 30;
    int fd = ::open(strImage.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ::posix_fallocate(fd, 0, off_t(nSize)) != 0) {
        std::fprintf(stderr, "cannot make a 1 GiB image in %s\n", strTemplate.c_str());
        return 1;
    }
    ::close(fd);
    std::string strNode;
    if (RunCommand({"losetup", "-f", "--show", "--direct-io=on", strImage}, &strNode) != 0) {
        std::fprintf(stderr, "losetup failed (needs root)\n");
        std::filesystem::remove_all(strTemplate);
        return 1;
    }
    while (!strNode.empty() && (strNode.back() == '\n' || strNode.back() == ' '))
        strNode.pop_back();

    // One unmeasured pass so that every extent of the image is written before timing starts.
    RunCommand({"dd", "if=/dev/zero", "of=" + strNode, "bs=1M", "count=1024", "oflag=direct", "status=none"});

    // Write then verify the whole device; bytes moved per second of transfer time.
    int nErrors = 0;
    double dWall = 0;    // of the last Engine() run, start to end
    uint64_t nMoved = 0; // bytes the last Engine() run moved
    double dSmall = 0;   // SmallSeconds() of the last Engine() run
    auto Engine = [&](bool bQuick, bool bAddress, uint8_t byPattern, bool bCheckCapacity = false) -> double {
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strNode, PosixBlockDevice::ReadWrite, nErr);
        if (!pDev) {
            std::fprintf(stderr, "open %s: %s", strNode.c_str(), GetSystemErrorText(nErr).c_str());
            ++nErrors;
            return 0;
        }
        CTimedDevice timed(*pDev);
        TEST_OPTIONS options; // verify on
        options.bQuickTest = bQuick ? 1 : 0;
        TEST_JOB job;
        GetDiskSizeInfo(job.SizeInfo, strNode);
        ApplyAddressableSize(job.SizeInfo, GetDiskLength(strNode));
        job.hDevice = &timed;
        job.pOptions = &options;
        job.nCycles = 1;
        job.nRequestBytes = kDiagRequestBytes;
        job.bProbeFailures = true;
        job.bCheckCapacity = bCheckCapacity;
        AddStartPasses(job, options, byPattern, bAddress);
        CCountingReceiver receiver;
        CRunControl control;
        const auto t0 = Clock::now();
        DiagThreadProc(job, receiver, control);
        dWall = Seconds(Clock::now() - t0);
        nMoved = timed.Bytes();
        dSmall = timed.SmallSeconds();
        nErrors += receiver.nErrors;
        return double(timed.Bytes()) / timed.Elapsed();
    };

    double dBestDd = 0, dBestQuick = 0, dBestSector = 0, dBestAddress = 0;
    double dBestDdWall = 1e9, dBestChecked = 1e9;
    std::vector<double> shares, directShares;
    for (int nRound = 0; nRound < 6; ++nRound) {
        auto t0 = Clock::now();
        RunCommand(
            {"dd", "if=/dev/zero", "of=" + strNode, "bs=1M", "count=1024", "oflag=direct", "status=none"});
        RunCommand(
            {"dd", "if=" + strNode, "of=/dev/null", "bs=1M", "count=1024", "iflag=direct", "status=none"});
        const double dDdWall = Seconds(Clock::now() - t0);
        double dDd = double(2 * nSize) / dDdWall;
        dBestDdWall = std::min(dBestDdWall, dDdWall);
        // In turns which goes first, so that neither always meets the card after dd.
        double dChecked = 0, dUnchecked = 0, dCheckedSmall = 0, dUncheckedSmall = 0;
        uint64_t nCheckedMoved = 0, nUncheckedMoved = 0;
        for (bool bCheck : {nRound % 2 == 0, nRound % 2 != 0}) {
            Engine(true, false, static_cast<uint8_t>(0x11 + 2 * nRound + bCheck), bCheck);
            (bCheck ? dChecked : dUnchecked) = dWall;
            (bCheck ? nCheckedMoved : nUncheckedMoved) = nMoved;
            (bCheck ? dCheckedSmall : dUncheckedSmall) = dSmall;
        }
        dBestChecked = std::min(dBestChecked, dChecked);
        shares.push_back((dChecked - dUnchecked) / dChecked);
        directShares.push_back((dCheckedSmall - dUncheckedSmall) / dChecked);
        double dQuick = Engine(true, false, static_cast<uint8_t>(0x5A + nRound));
        double dSector = Engine(false, false, static_cast<uint8_t>(0x3C + nRound));
        double dAddress = Engine(true, true, 0);
        dBestDd = std::max(dBestDd, dDd);
        dBestQuick = std::max(dBestQuick, dQuick);
        dBestSector = std::max(dBestSector, dSector);
        dBestAddress = std::max(dBestAddress, dAddress);
        std::printf("round %d: dd %.1f MB/s, quick %.1f MB/s, sector mode %.1f MB/s, ADDRESS %.1f MB/s; "
                    "whole default test %.2f s (%.2f s without the capacity check, which moved %.1f MiB), dd "
                    "%.2f s\n",
                    nRound + 1, dDd / double(kMiB), dQuick / double(kMiB), dSector / double(kMiB),
                    dAddress / double(kMiB), dChecked, dUnchecked,
                    double(nCheckedMoved - nUncheckedMoved) / double(kMiB), dDdWall);
    }
    RunCommand({"losetup", "-d", strNode});
    std::filesystem::remove_all(strTemplate);

    std::printf("dd write+read, bs=1M, O_DIRECT:           %.1f MB/s\n", dBestDd / double(kMiB));
    std::printf("surface test write+verify (%d errors):\n", nErrors);
    std::printf("ratio quick mode / dd:                   %.2f\n", dBestQuick / dBestDd);
    std::printf("ratio sector mode / dd:                  %.2f\n", dBestSector / dBestDd);
    std::printf("ratio ADDRESS / fixed byte (quick mode): %.2f\n", dBestAddress / dBestQuick);
    std::printf("default test as started, dd wall time / its wall time: %.2f\n", dBestDdWall / dBestChecked);
    std::printf("capacity check's share of the default test (median of the rounds):\n"
                "  as the difference of the whole runs:                     %.1f %%\n"
                "  as the time the passes stood aside for it (timed inside): %.1f %%\n",
                100.0 * Median(shares), 100.0 * Median(directShares));
    return nErrors == 0 ? 0 : 1;
}
