// Quick-mode write + verify of a 1 GiB loop device against dd writing and then reading the same
// device with the same block size (one track, 32256 bytes) and O_DIRECT, measured in the same
// run. Needs root; the image lives on a disk-backed folder ($VORNIK_BENCH_DIR, default /var/tmp).
// Prints throughput ratios (best of three rounds each).
#include "common/RunControl.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/DiagEngine.h"
#include "tests/support/TestUtil.h"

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
        Start();
        IoResult r = m_dev.Read(nOffset, p, n);
        m_tLast = Clock::now();
        m_nBytes += r.nDone;
        return r;
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t n) override {
        Start();
        IoResult r = m_dev.Write(nOffset, p, n);
        m_tLast = Clock::now();
        m_nBytes += r.nDone;
        return r;
    }
    int Flush() override { return m_dev.Flush(); }
    double Elapsed() const { return Seconds(m_tLast - m_tFirst); }
    uint64_t Bytes() const { return m_nBytes; }

  private:
    void Start() {
        if (!m_bStarted)
            m_tFirst = Clock::now();
        m_bStarted = true;
    }
    BlockDevice& m_dev;
    bool m_bStarted = false;
    Clock::time_point m_tFirst{}, m_tLast{};
    uint64_t m_nBytes = 0;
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

    const uint32_t nTrack = 63 * 512;
    const uint64_t nTracks = nSize / nTrack;
    const std::string strCount = "count=" + std::to_string(nTracks);
    const std::string strBs = "bs=" + std::to_string(nTrack);
    // One unmeasured pass so that every extent of the image is written before timing starts.
    RunCommand({"dd", "if=/dev/zero", "of=" + strNode, "bs=1M", "count=1024", "oflag=direct", "status=none"});

    double dBestDd = 0, dBestEngine = 0, dBestEngineWall = 0;
    int nErrors = 0;
    for (int nRound = 0; nRound < 3; ++nRound) {
        auto t0 = Clock::now();
        RunCommand({"dd", "if=/dev/zero", "of=" + strNode, strBs, strCount, "oflag=direct", "status=none"});
        RunCommand({"dd", "if=" + strNode, "of=/dev/null", strBs, strCount, "iflag=direct", "status=none"});
        double dDd = double(2 * nTracks * nTrack) / Seconds(Clock::now() - t0);
        dBestDd = std::max(dBestDd, dDd);

        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strNode, PosixBlockDevice::ReadWrite, nErr);
        if (!pDev) {
            std::fprintf(stderr, "open %s: %s", strNode.c_str(), GetSystemErrorText(nErr).c_str());
            break;
        }
        CTimedDevice timed(*pDev);
        TEST_OPTIONS options; // quick test, verify on
        TEST_JOB job;
        GetDiskSizeInfo(job.SizeInfo, strNode);
        ApplyAddressableSize(job.SizeInfo, GetDiskLength(strNode));
        job.hDevice = &timed;
        job.pOptions = &options;
        job.nCycles = 1;
        AddStartPasses(job, options, static_cast<uint8_t>(0x5A + nRound));
        CCountingReceiver receiver;
        auto t1 = Clock::now();
        CRunControl control; // the steady clock: the wall figure includes the real pause
        DiagThreadProc(job, receiver, control);
        double dWall = Seconds(Clock::now() - t1);
        nErrors += receiver.nErrors;
        dBestEngine = std::max(dBestEngine, double(timed.Bytes()) / timed.Elapsed());
        dBestEngineWall = std::max(dBestEngineWall, double(timed.Bytes()) / dWall);
        std::printf(
            "round %d: dd %.1f MB/s, surface test %.1f MB/s (%.1f MB/s with the pause after the cycle)\n",
            nRound + 1, dDd / double(kMiB), double(timed.Bytes()) / timed.Elapsed() / double(kMiB),
            double(timed.Bytes()) / dWall / double(kMiB));
    }
    RunCommand({"losetup", "-d", strNode});
    std::filesystem::remove_all(strTemplate);

    std::printf("dd write+read, bs=%u, O_DIRECT:          %.1f MB/s\n", nTrack, dBestDd / double(kMiB));
    std::printf("surface test write+verify, quick mode:   %.1f MB/s (%d errors)\n",
                dBestEngine / double(kMiB), nErrors);
    std::printf("ratio surface test / dd:                 %.2f\n", dBestEngine / dBestDd);
    std::printf("ratio with the 500 ms cycle pause:       %.2f\n", dBestEngineWall / dBestDd);
    return nErrors == 0 ? 0 : 1;
}
