// How much the capacity probe writes and how long it takes on large emulated cards, without the
// memory or disk space of a real 32 GiB card.
//
// Part 1 (no privileges): sparse in-memory cards of 32 GiB. Reference: writing plus reading back
// 1 GiB sequentially through the same device in the same run; the ratio tells how the probe's time
// compares with that.
// Part 2 (root, FUSE, loop devices; skipped otherwise): the fault rig on sparse images, 32 GiB
// claimed. Reference: the rig's sequential write rate measured in the same run, from which the
// time to fill the whole card (what a full write test needs) is extrapolated.
#include "capacity/Probe.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

constexpr uint64_t M = 1ull << 20;
constexpr uint64_t G = 1ull << 30;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Stores only what was written, in 1 MiB pieces.
class CSparseCard : public BlockDevice {
  public:
    enum Beyond { Wrap, Limbo };
    CSparseCard(uint64_t nClaimed, uint64_t nReal, Beyond e, uint64_t nCache)
        : m_nClaimed(nClaimed), m_nReal(nReal), m_eBeyond(e), m_nCache(nCache) {}
    uint64_t Size() const override { return m_nClaimed; }
    uint32_t SectorSize() const override { return 512; }
    int Flush() override { return 0; }
    IoResult Read(uint64_t nOffset, void* p, uint64_t n) override {
        auto* pb = static_cast<uint8_t*>(p);
        for (uint64_t i = 0; i < n;) {
            uint64_t nAt = nOffset + i;
            if (m_eBeyond == Limbo && nAt >= m_nReal) {
                std::memset(pb + i, 0, n - i);
                break;
            }
            uint64_t nPhys = nAt % m_nReal, nRun = std::min({n - i, M - nPhys % M, m_nReal - nPhys});
            auto it = m_pieces.find(nPhys / M);
            if (it == m_pieces.end())
                std::memset(pb + i, 0, nRun);
            else
                std::memcpy(pb + i, it->second.data() + nPhys % M, nRun);
            i += nRun;
        }
        for (const auto& [nAt, v] : m_cache) {
            uint64_t nFrom = std::max(nOffset, nAt), nTo = std::min(nOffset + n, nAt + v.size());
            if (nFrom < nTo)
                std::memcpy(pb + (nFrom - nOffset), v.data() + (nFrom - nAt), nTo - nFrom);
        }
        return {n, 0};
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t n) override {
        const auto* pb = static_cast<const uint8_t*>(p);
        for (uint64_t i = 0; i < n;) {
            uint64_t nAt = nOffset + i;
            if (m_eBeyond == Limbo && nAt >= m_nReal)
                break; // dropped
            uint64_t nPhys = nAt % m_nReal, nRun = std::min({n - i, M - nPhys % M, m_nReal - nPhys});
            auto& v = m_pieces[nPhys / M];
            v.resize(M);
            std::memcpy(v.data() + nPhys % M, pb + i, nRun);
            i += nRun;
        }
        if (m_nCache) {
            m_cache.emplace_back(nOffset, std::vector<uint8_t>(pb, pb + n));
            m_nCached += n;
            while (m_nCached > m_nCache) {
                m_nCached -= m_cache.front().second.size();
                m_cache.pop_front();
            }
        }
        return {n, 0};
    }

  private:
    uint64_t m_nClaimed, m_nReal;
    Beyond m_eBeyond;
    uint64_t m_nCache, m_nCached = 0;
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_pieces;
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> m_cache;
};

void PrintRun(const char* pszCard, const PROBE_RESULT& r, double dSeconds, double dRefSeconds,
              const char* pszRef) {
    std::printf("%-44s %-14s real %9.1f MiB  wrote %7.1f MiB  read %7.1f MiB  %d rounds  %6.2f s  "
                "ratio to %s: %.2f\n",
                pszCard, VerdictKindName(r.verdict).c_str(),
                double(r.verdict.IsFake() ? r.verdict.nRealBytes : r.verdict.nClaimedBytes) / M,
                double(r.nBytesWritten) / M, double(r.nBytesRead) / M, r.nRounds, dSeconds, pszRef,
                dSeconds / dRefSeconds);
}

void MemoryPart() {
    std::printf("== sparse in-memory cards (destructive runs, default parameters) ==\n");
    double dRef = 0;
    {
        CSparseCard ref(32 * G, 32 * G, CSparseCard::Wrap, 0);
        AlignedBuffer buf(4 * M);
        auto t = Clock::now();
        for (uint64_t n = 0; n < G; n += 4 * M)
            ref.Write(n, buf.data(), 4 * M);
        for (uint64_t n = 0; n < G; n += 4 * M)
            ref.Read(n, buf.data(), 4 * M);
        dRef = Seconds(t);
        std::printf("reference: write + read 1 GiB sequentially: %.2f s\n", dRef);
    }
    struct {
        const char* pszName;
        uint64_t nReal;
        CSparseCard::Beyond e;
        uint64_t nCache;
    } cards[] = {
        {"32 GiB genuine", 32 * G, CSparseCard::Wrap, 0},
        {"32 GiB, 4 GiB real, wraparound", 4 * G, CSparseCard::Wrap, 0},
        {"32 GiB, 4 GiB real, limbo", 4 * G, CSparseCard::Limbo, 0},
        {"32 GiB, 4 GiB real, limbo, 64 MiB cache", 4 * G, CSparseCard::Limbo, 64 * M},
        {"32 GiB, 3000 MiB + 7 sectors real, wraparound", 3000 * M + 3584, CSparseCard::Wrap, 0},
        {"256 GiB, 8 GiB real, limbo", 8 * G, CSparseCard::Limbo, 0},
    };
    for (const auto& c : cards) {
        uint64_t nClaim = c.pszName[0] == '2' ? 256 * G : 32 * G;
        CSparseCard card(nClaim, c.nReal, c.e, c.nCache);
        CRunControl control;
        auto t = Clock::now();
        PROBE_RESULT r = RunCapacityProbe(card, control, nullptr);
        PrintRun(c.pszName, r, Seconds(t), dRef, "1 GiB write+read");
    }
}

void RigPart() {
    std::printf("== fault rig on sparse images (non-destructive runs with journal, default parameters) ==\n");
    if (std::string s = FuseUnavailableReason(); !s.empty()) {
        std::printf("skipped: %s\n", s.c_str());
        return;
    }
    // The reference: sequential 4 MiB writes through a loop device on the rig, in this run.
    double dRate = 0;
    {
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(512 * M));
        if (!disk.Start()) {
            std::printf("skipped: %s\n", disk.Error().c_str());
            return;
        }
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadWrite, nErr);
        AlignedBuffer buf(4 * M);
        std::memset(buf.data(), 0x5A, buf.size());
        auto t = Clock::now();
        for (uint64_t n = 0; n < 512 * M; n += 4 * M)
            pDev->Write(n, buf.data(), 4 * M);
        pDev->Flush();
        dRate = double(512 * M) / Seconds(t);
        std::printf("reference: rig sequential write %.1f MiB/s; a full write of 32 GiB would take %.0f s\n",
                    dRate / M, double(32 * G) / dRate);
    }
    struct {
        const char* pszName;
        FAULTDISK_CONFIG config;
    } cards[] = {
        {"rig: 32 GiB genuine", FAULTDISK_CONFIG().ImageBytes(32 * G)},
        {"rig: 32 GiB, 4 GiB real, wraparound", FAULTDISK_CONFIG().ImageBytes(4 * G).ClaimedBytes(32 * G)},
        {"rig: 32 GiB, 4 GiB real, limbo", FAULTDISK_CONFIG().ImageBytes(4 * G).ClaimedBytes(32 * G).Limbo()},
        {"rig: 32 GiB, 4 GiB real, limbo, 64 MiB cache",
         FAULTDISK_CONFIG().ImageBytes(4 * G).ClaimedBytes(32 * G).Limbo().WriteCache(64 * M)},
    };
    for (auto& c : cards) {
        CFaultDisk disk(c.config);
        if (!disk.Start()) {
            std::printf("%s: %s\n", c.pszName, disk.Error().c_str());
            continue;
        }
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadWrite, nErr);
        CTempDir dir;
        std::string strError;
        auto pJournal = CJournal::Create(dir.File("j"), GetJournalIdentity(disk.Node(), *pDev), 0, strError);
        CRunControl control;
        auto t = Clock::now();
        PROBE_RESULT r = RunCapacityProbe(*pDev, control, pJournal.get());
        double dSeconds = Seconds(t);
        PrintRun(c.pszName, r, dSeconds, double(32 * G) / dRate, "full write");
        if (!r.restore.bOk)
            std::printf("  restore failed: %s\n", r.restore.strError.c_str());
    }
}

} // namespace

int main() {
    MemoryPart();
    RigPart();
    return 0;
}
