// The capacity probe's cost against the size a card claims: it must stay about the same from
// 1 GiB to 2 TiB. Every run is non-destructive (a journal saves what the probe overwrites and it
// is all put back), as a user runs it.
//
// Part 1 (no privileges): sparse image files, genuine, of 1, 64, 256 and 2048 GiB, and sparse
// in-memory cards of 2 TiB with 32 GiB real (wraparound and limbo). Reference: the 1 GiB image's
// run in this same run; every other run is printed as a ratio of its time and bytes to it.
// Part 2 (root, loop devices; the fault rig for the fake card; f3probe from Debian's f3 package):
// the same through loop devices, each next to f3probe on the same device, and a 2 TiB fault-rig
// card with 32 GiB real. Reference: f3probe's run on the same device in this run (time ratio), and
// the 1 GiB image's run (ratio of time and bytes). Bytes written are the device's own counter
// (/sys/block/loopN/stat), so both tools are counted alike, put-back included.
//
// fdatasync calls are the journal's own count (CJournal::SyncCount): every sync the probe makes
// is on its journal.
#include "capacity/Probe.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SparseCard.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint64_t M = 1ull << 20;
constexpr uint64_t G = 1ull << 30;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct RUN {
    double dSeconds = 0;
    uint64_t nWritten = 0; // to the device, put-back included
    uint64_t nSyncs = 0;
    int nRounds = 0;
    std::string strVerdict;
    uint64_t nReal = 0;
};

// Time, bytes and requests at the device, by what the probe said it was doing when each went
// out (saving, writing, reading, putting back): where a run's time goes, measured the same way
// on every device.
class CTallyDevice : public BlockDevice {
  public:
    struct TALLY {
        double dSeconds = 0;
        uint64_t nReadBytes = 0, nWriteBytes = 0, nReads = 0, nWrites = 0, nFlushes = 0;
    };
    CTallyDevice(BlockDevice& dev, CRunControl& control) : m_dev(dev), m_control(control) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t nOffset, void* p, uint64_t nBytes) override {
        return Counted(&TALLY::nReadBytes, &TALLY::nReads, [&] { return m_dev.Read(nOffset, p, nBytes); });
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t nBytes) override {
        return Counted(&TALLY::nWriteBytes, &TALLY::nWrites, [&] { return m_dev.Write(nOffset, p, nBytes); });
    }
    // One transfer, timed and counted for what the probe was doing.
    template <typename FN> IoResult Counted(uint64_t TALLY::*pBytes, uint64_t TALLY::*pCount, FN fn) {
        auto t = Clock::now();
        IoResult r = fn();
        TALLY& a = Of();
        a.dSeconds += Seconds(t);
        a.*pBytes += r.nDone;
        ++(a.*pCount);
        return r;
    }
    int Flush() override {
        auto t = Clock::now();
        int n = m_dev.Flush();
        TALLY& a = Of();
        a.dSeconds += Seconds(t);
        ++a.nFlushes;
        return n;
    }
    void Print(double dRunSeconds) const {
        static const char* const kNames[] = {"idle", "saving", "writing", "reading", "putting back"};
        double dDevice = 0;
        for (int i = 0; i < 5; ++i) {
            const TALLY& a = m_tally[i];
            dDevice += a.dSeconds;
            if (a.nReads + a.nWrites + a.nFlushes)
                std::printf("    %-13s %6.2f s at the device: read %7.1f MiB in %6llu requests, wrote %7.1f "
                            "MiB in %5llu, %llu flushes\n",
                            kNames[i], a.dSeconds, double(a.nReadBytes) / M,
                            static_cast<unsigned long long>(a.nReads), double(a.nWriteBytes) / M,
                            static_cast<unsigned long long>(a.nWrites),
                            static_cast<unsigned long long>(a.nFlushes));
        }
        std::printf("    %-13s %6.2f s (the journal file, checks and planning)\n", "elsewhere",
                    dRunSeconds - dDevice);
    }

  private:
    TALLY& Of() {
        const int n = m_control.Progress().nAction;
        return m_tally[n >= 0 && n < 5 ? n : 0];
    }
    BlockDevice& m_dev;
    CRunControl& m_control;
    TALLY m_tally[5];
};

class CPrintNotes : public CProbeReceiver {
  public:
    void OnProbeNote(const std::string& strLine) override { std::printf("    | %s\n", strLine.c_str()); }
};

// One non-destructive run with its journal in dir; with bTally, where its time went is printed.
RUN Probe(BlockDevice& dev, const std::string& strDisk, CTempDir& dir, bool bTally = false) {
    std::string strError;
    const std::string strJournal = dir.File("probe.vjournal");
    auto pJournal = CJournal::Create(strJournal, GetJournalIdentity(strDisk, dev), 0, strError);
    RUN run;
    if (!pJournal) {
        run.strVerdict = "no journal: " + strError;
        return run;
    }
    CRunControl control;
    CTallyDevice tally(dev, control);
    auto t = Clock::now();
    CPrintNotes notes;
    PROBE_RESULT r = RunCapacityProbe(bTally ? static_cast<BlockDevice&>(tally) : dev, control,
                                      pJournal.get(), {}, bTally ? &notes : nullptr);
    run.dSeconds = Seconds(t);
    if (bTally)
        tally.Print(run.dSeconds);
    run.nWritten = r.nBytesWritten + r.restore.nBytes;
    run.nSyncs = pJournal->SyncCount();
    run.nRounds = r.nRounds;
    run.strVerdict = VerdictKindName(r.verdict) + (r.restore.bOk ? "" : " (put-back failed)");
    run.nReal = r.verdict.IsFake() ? r.verdict.nRealBytes : r.verdict.nClaimedBytes;
    return run;
}

// The shared host's load, printed with the figures: other builds change what a ratio means.
void PrintLoad(const char* pszWhen) {
    std::ifstream f("/proc/loadavg");
    std::string str1, str5, str15;
    f >> str1 >> str5 >> str15;
    std::printf("-- load average %s: %s %s %s (1, 5, 15 min) on %ld CPUs\n", pszWhen, str1.c_str(),
                str5.c_str(), str15.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
}

void PrintRun(const char* pszName, const RUN& r, const RUN& ref) {
    std::printf("%-34s %-14s real %10.1f MiB  %2d rounds  wrote %6.1f MiB  %2llu fdatasync  %6.2f s  "
                "vs 1 GiB: time %.2f, bytes %.2f\n",
                pszName, r.strVerdict.c_str(), double(r.nReal) / M, r.nRounds, double(r.nWritten) / M,
                static_cast<unsigned long long>(r.nSyncs), r.dSeconds, r.dSeconds / ref.dSeconds,
                double(r.nWritten) / double(ref.nWritten));
}

const struct {
    const char* pszName;
    uint64_t nBytes;
} kImages[] = {{"1 GiB", G}, {"64 GiB", 64 * G}, {"256 GiB", 256 * G}, {"2048 GiB", 2048 * G}};

void ImagePart() {
    std::printf("== genuine sparse image files and sparse in-memory fakes (no privileges) ==\n");
    RUN ref;
    for (const auto& img : kImages) {
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        if (!MakeSparseFile(strImage, img.nBytes)) {
            std::printf("%s: cannot make the image\n", img.pszName);
            return;
        }
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
        if (!pDev) {
            std::printf("%s: cannot open the image: %s\n", img.pszName, std::strerror(nErr));
            return;
        }
        RUN r = Probe(*pDev, strImage, dir);
        if (img.nBytes == G)
            ref = r;
        PrintRun((std::string("image ") + img.pszName + " genuine").c_str(), r, ref);
    }
    for (CSparseCard::Beyond e : {CSparseCard::Wrap, CSparseCard::Limbo}) {
        CTempDir dir;
        CSparseCard card(2048 * G, 32 * G, e);
        RUN r = Probe(card, "/dev/sparse-card", dir);
        PrintRun(e == CSparseCard::Wrap ? "memory 2 TiB, 32 GiB real, wraps"
                                        : "memory 2 TiB, 32 GiB real, limbo",
                 r, ref);
    }
}

// Sectors written to a loop device so far (field 7 of its stat file, 512-byte units).
uint64_t DeviceWrittenBytes(const std::string& strNode) {
    std::ifstream f("/sys/block/" + strNode.substr(strNode.rfind('/') + 1) + "/stat");
    uint64_t v[7] = {};
    for (uint64_t& n : v)
        f >> n;
    return v[6] * 512;
}

// The fault rig's 2 TiB card with 32 GiB real, wrapping or (bLimbo) dropping what is written past
// it; null (said why) when the rig does not start.
std::unique_ptr<CFaultDisk> StartRigCard(bool bLimbo) {
    FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(32 * G).ClaimedBytes(2048 * G);
    if (bLimbo)
        config.Limbo();
    auto pDisk = std::make_unique<CFaultDisk>(config);
    if (!pDisk->Start()) {
        std::printf("fault rig: %s\n", pDisk->Error().c_str());
        return nullptr;
    }
    return pDisk;
}

const char* RigCardName(bool bLimbo) {
    return bLimbo ? "rig 2 TiB, 32 GiB real, limbo" : "rig 2 TiB, 32 GiB real, wraps";
}

// f3probe takes minutes on the largest images; a run is cut off here and reported as at least this.
constexpr auto kF3Bound = std::chrono::seconds(150);

// f3probe on the node (it puts back what it overwrites, as ours does): wall time and the verdict
// line it prints.
RUN F3Probe(const std::string& strNode) {
    RUN run;
    const uint64_t nBefore = DeviceWrittenBytes(strNode);
    std::string strOut;
    auto t = Clock::now();
    pid_t pid = -1;
    int nExit = RunCommandBounded({"f3probe", strNode}, kF3Bound, &strOut, &pid);
    if (nExit == -2) {
        // Ended by its own id: the run's loop device is detached next.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.strVerdict = "cut off";
    }
    run.dSeconds = Seconds(t);
    run.nWritten = DeviceWrittenBytes(strNode) - nBefore;
    for (const char* psz : {"real thing", "counterfeit", "damaged"})
        if (strOut.find(psz) != std::string::npos)
            run.strVerdict = psz;
    if (nExit != 0 && nExit != -2 && run.strVerdict.empty())
        run.strVerdict = "exit " + std::to_string(nExit);
    return run;
}

RUN OurProbe(const std::string& strNode, CTempDir& dir, bool bTally = false) {
    int nErr = 0;
    auto pDev = PosixBlockDevice::Open(strNode, PosixBlockDevice::ReadWrite, nErr);
    if (!pDev) {
        RUN r;
        r.strVerdict = std::string("cannot open: ") + std::strerror(nErr);
        return r;
    }
    const uint64_t nBefore = DeviceWrittenBytes(strNode);
    RUN r = Probe(*pDev, strNode, dir, bTally);
    r.nWritten = DeviceWrittenBytes(strNode) - nBefore;
    return r;
}

void PrintPair(const char* pszName, const RUN& ours, const RUN& f3, const RUN& ref) {
    PrintRun(pszName, ours, ref);
    std::printf("%-34s %-14s %44s wrote %6.1f MiB  %13s %6.2f s  ratio ours / f3probe: time %.2f\n",
                "  f3probe", f3.strVerdict.c_str(), "", double(f3.nWritten) / M, "", f3.dSeconds,
                ours.dSeconds / f3.dSeconds);
}

void DevicePart() {
    std::printf("== loop devices, next to f3probe (root) ==\n");
    if (std::string s = LoopUnavailableReason(); !s.empty()) {
        std::printf("skipped: %s\n", s.c_str());
        return;
    }
    if (RunCommand({"sh", "-c", "command -v f3probe >/dev/null"}) != 0) {
        std::printf("skipped: f3probe is not installed (Debian package f3)\n");
        return;
    }
    RUN ref;
    for (const auto& img : kImages) {
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        CLoopDevice loop;
        if (!MakeSparseFile(strImage, img.nBytes) || !loop.Attach(strImage)) {
            std::printf("%s: %s\n", img.pszName, loop.Error().c_str());
            return;
        }
        RUN ours = OurProbe(loop.Node(), dir);
        if (img.nBytes == G)
            ref = ours;
        RUN f3 = F3Probe(loop.Node());
        PrintPair((std::string("loop ") + img.pszName + " genuine").c_str(), ours, f3, ref);
    }
    if (std::string s = FuseUnavailableReason(); !s.empty()) {
        std::printf("fault rig skipped: %s\n", s.c_str());
        return;
    }
    for (bool bLimbo : {false, true}) {
        std::unique_ptr<CFaultDisk> pDisk = StartRigCard(bLimbo);
        if (!pDisk)
            return;
        CTempDir dir;
        RUN ours = OurProbe(pDisk->Node(), dir);
        RUN f3 = F3Probe(pDisk->Node());
        PrintPair(RigCardName(bLimbo), ours, f3, ref);
    }
}

// One genuine image of nGiB, as a file and through a loop device, nothing else: a run to put
// under strace -c or perf when the ratios above move.
void ProfileOne(uint64_t nGiB) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    if (!MakeSparseFile(strImage, nGiB * G)) {
        std::printf("cannot make the image\n");
        return;
    }
    {
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
        if (!pDev) {
            std::printf("cannot open the image: %s\n", std::strerror(nErr));
            return;
        }
        RUN r = Probe(*pDev, strImage, dir);
        PrintRun("image genuine", r, r);
    }
    CLoopDevice loop;
    if (!LoopUnavailableReason().empty() || !loop.Attach(strImage)) {
        std::printf("no loop device: %s\n", loop.Error().c_str());
        return;
    }
    RUN r = OurProbe(loop.Node(), dir);
    PrintRun("loop genuine", r, r);
}

// What a MiB and a request cost on a device: 256 MiB written and read back in 4 MiB requests
// from the start, and 4096 single sectors read scattered over the first 32 GiB.
void PrintTransferCost(const char* pszName, const std::string& strNode) {
    int nErr = 0;
    auto pDev = PosixBlockDevice::Open(strNode, PosixBlockDevice::ReadWrite, nErr);
    if (!pDev) {
        std::printf("%s: cannot open: %s\n", pszName, std::strerror(nErr));
        return;
    }
    AlignedBuffer buf(4 * M);
    std::memset(buf.data(), 0x5A, buf.size());
    auto t = Clock::now();
    for (uint64_t n = 0; n < 256 * M; n += 4 * M)
        pDev->Write(n, buf.data(), 4 * M);
    pDev->Flush();
    const double dWrite = Seconds(t);
    t = Clock::now();
    for (uint64_t n = 0; n < 256 * M; n += 4 * M)
        pDev->Read(n, buf.data(), 4 * M);
    const double dRead = Seconds(t);
    t = Clock::now();
    const uint64_t nSpan = std::min<uint64_t>(pDev->Size(), 32 * G) / 512;
    for (uint64_t i = 0; i < 4096; ++i)
        pDev->Read((i * 2654435761u % nSpan) * 512, buf.data(), 512);
    const double dSector = Seconds(t);
    std::printf("%-34s write %6.2f ms/MiB, read %6.2f ms/MiB, one scattered sector read %6.1f us\n", pszName,
                dWrite * 1000 / 256, dRead * 1000 / 256, dSector * 1e6 / 4096);
}

// The fault rig's 2 TiB cards with 32 GiB real only, each next to f3probe, nRuns times, with
// where our time goes; then what the rig costs per MiB against a plain loop device.
void RigPart(int nRuns) {
    if (std::string s = FuseUnavailableReason(); !s.empty()) {
        std::printf("fault rig skipped: %s\n", s.c_str());
        return;
    }
    for (int i = 0; i < nRuns; ++i)
        for (bool bLimbo : {true, false}) {
            std::unique_ptr<CFaultDisk> pDisk = StartRigCard(bLimbo);
            if (!pDisk)
                return;
            CTempDir dir;
            std::printf("%s:\n", RigCardName(bLimbo));
            RUN ours = OurProbe(pDisk->Node(), dir, true);
            RUN f3 = F3Probe(pDisk->Node());
            PrintPair(RigCardName(bLimbo), ours, f3, ours);
            PrintLoad("now");
        }
    if (std::unique_ptr<CFaultDisk> pDisk = StartRigCard(true))
        PrintTransferCost("rig 2 TiB limbo", pDisk->Node());
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    CLoopDevice loop;
    if (MakeSparseFile(strImage, 32 * G) && loop.Attach(strImage))
        PrintTransferCost("loop 32 GiB", loop.Node());
}

} // namespace

// bench_probe: everything. bench_probe rig [N]: the fault rig's cards only, N times (see RigPart).
// bench_probe profile N: one genuine card of N GiB (see ProfileOne).
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it is measured, also into a file
    if (argc == 3 && std::string(argv[1]) == "profile") {
        ProfileOne(std::strtoull(argv[2], nullptr, 10));
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "rig") {
        PrintLoad("before");
        RigPart(argc == 3 ? std::max(1, std::atoi(argv[2])) : 2);
        return 0;
    }
    PrintLoad("before");
    ImagePart();
    PrintLoad("between");
    DevicePart();
    PrintLoad("after");
    return 0;
}
