#include "capacity/Probe.h"
#include "capacity/ProbeStart.h"
#include "device/JournalOffer.h"
#include "diagnose/DiagEngine.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/SparseCard.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace {

constexpr uint64_t M = 1ull << 20;

// An emulated card: what it claims, what it stores and how it fails.
struct CARD {
    const char* pszName;
    uint64_t nClaimed;
    uint64_t nReal; // == nClaimed: genuine
    enum Beyond { Wrap, LimboZero, LimboStale } eBeyond = Wrap;
    uint64_t nCacheBytes = 0;
    uint32_t nSectorSize = 512;
    uint64_t nBadFirst = 0, nBadCount = 0; // sectors
    MemoryBlockDevice::FaultKind eBad = MemoryBlockDevice::FailRead;
    uint64_t nDefeat = 16 * M;
    // Expected:
    const char* pszKind = "no-errors";
    EFakeKind eFake = EFakeKind::None;
    uint64_t nCacheBeyondBytes = 0; // a cache of writes past the real end only
    bool bExactSize = false;        // the real size to the sector (else within 1 MiB)
};

const uint64_t kOddClaim = 32ull * 255 * 63 * 512 + 1000 * 512; // not a whole number of tracks

const CARD kCards[] = {
    {"genuine", 256 * M, 256 * M},
    {"genuine, unreadable sectors", 256 * M, 256 * M, CARD::Wrap, 0, 512, 1000, 4,
     MemoryBlockDevice::FailRead, 16 * M, "bad-sectors"},
    {"genuine, write-failing sectors", 256 * M, 256 * M, CARD::Wrap, 0, 512, 20000, 3,
     MemoryBlockDevice::FailWrite, 16 * M, "bad-sectors"},
    {"wraparound at 1/2",
     256 * M,
     128 * M,
     CARD::Wrap,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"wraparound at 1/4",
     256 * M,
     64 * M,
     CARD::Wrap,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"wraparound at 1/8",
     256 * M,
     32 * M,
     CARD::Wrap,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"wraparound at 100 MiB + 7 sectors",
     256 * M,
     100 * M + 7 * 512,
     CARD::Wrap,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"limbo, zeros",
     256 * M,
     96 * M + 512,
     CARD::LimboZero,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo},
    {"limbo, stale data",
     256 * M,
     200 * M,
     CARD::LimboStale,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo},
    {"limbo with a 4 MiB cache",
     256 * M,
     128 * M,
     CARD::LimboZero,
     4 * M,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo},
    {"limbo with a 64 MiB cache",
     512 * M,
     256 * M,
     CARD::LimboZero,
     64 * M,
     512,
     0,
     0,
     {},
     128 * M,
     "fake-capacity",
     EFakeKind::Limbo},
    {"wraparound with a 4 MiB cache",
     256 * M,
     64 * M,
     CARD::Wrap,
     4 * M,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"4096-byte sectors, wraparound at 1/4",
     256 * M,
     64 * M,
     CARD::Wrap,
     0,
     4096,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Wraparound},
    {"4096-byte sectors, genuine", 128 * M, 128 * M, CARD::Wrap, 0, 4096},
    // Every sample past the end fits in the cache: the first round sees a whole card.
    {"limbo near the claim behind an 8 MiB cache of writes past the end",
     256 * M,
     200 * M,
     CARD::LimboZero,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo,
     8 * M},
    // Every block of the erasing test's spread check past the end fits in the cache, and the
    // pass has not written past the end when they are read: the read pass meets the loss, and
    // the probe tells it from bad sectors.
    {"limbo at 3/8 behind an 8 MiB cache of writes past the end",
     512 * M,
     192 * M,
     CARD::LimboZero,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo,
     8 * M},
    {"claim not a whole number of tracks, genuine", kOddClaim, kOddClaim},
    {"claim not a whole number of tracks, limbo",
     kOddClaim,
     100 * M,
     CARD::LimboZero,
     0,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo},
};

// Cards the probe alone is judged on: what they show is the probe's own way of narrowing.
const CARD kProbeOnlyCards[] = {
    // The blocks that narrow a boundary, some past it, come back from the cache; the boundary
    // lies between two of them.
    {"limbo from 100 MiB + 142 sectors behind a 4 MiB cache",
     256 * M,
     100 * M + 142 * 512,
     CARD::LimboZero,
     4 * M,
     512,
     0,
     0,
     {},
     16 * M,
     "fake-capacity",
     EFakeKind::Limbo,
     0,
     true},
};

std::unique_ptr<MemoryBlockDevice> MakeCard(const CARD& c) {
    auto p = std::make_unique<MemoryBlockDevice>(c.nReal, c.nSectorSize);
    // The user's data, which a non-destructive probe must leave as it found it.
    for (size_t i = 0; i + 8 <= p->Data().size(); i += 8) {
        uint64_t v = (i + c.nReal) * 0x9E3779B97F4A7C15ull;
        v ^= v >> 29;
        std::memcpy(p->Data().data() + i, &v, 8);
    }
    if (c.nClaimed != c.nReal) {
        if (c.eBeyond == CARD::Wrap)
            p->SetFakeCapacity(c.nClaimed);
        else
            p->SetLimbo(c.nClaimed, c.eBeyond == CARD::LimboStale);
    }
    if (c.nCacheBytes)
        p->SetWriteCache(c.nCacheBytes);
    if (c.nCacheBeyondBytes)
        p->SetWriteCacheBeyondEnd(c.nCacheBeyondBytes);
    if (c.nBadCount)
        p->AddBadSectors(c.nBadFirst, c.nBadCount, c.eBad);
    return p;
}

JOURNAL_IDENTITY CardIdentity(const BlockDevice& dev) {
    JOURNAL_IDENTITY id;
    id.strNode = "/dev/card";
    id.nSize = dev.Size();
    id.nSectorSize = dev.SectorSize();
    return id;
}

class CCollect : public CProbeReceiver {
  public:
    void OnProbeNote(const std::string& s) override { strLog += s + "\n"; }
    std::string strLog;
};

TEST(CapacityProbe, JudgesEmulatedCards) {
    CTempDir dir;
    std::vector<CARD> cards(std::begin(kCards), std::end(kCards));
    cards.insert(cards.end(), std::begin(kProbeOnlyCards), std::end(kProbeOnlyCards));
    for (const CARD& c : cards) {
        SCOPED_TRACE(c.pszName);
        auto pCard = MakeCard(c);
        const std::vector<uint8_t> before = pCard->Data();
        std::string strError;
        JOURNAL_IDENTITY id = CardIdentity(*pCard);
        auto pJournal = CJournal::Create(dir.File("j"), id, 0, strError);
        ASSERT_TRUE(pJournal) << strError;
        CRunControl control;
        PROBE_PARAMS params;
        params.nCacheDefeatBytes = c.nDefeat;
        auto tStart = std::chrono::steady_clock::now();
        CCollect log;
        PROBE_RESULT r = RunCapacityProbe(*pCard, control, pJournal.get(), params, &log);
        SCOPED_TRACE(log.strLog + VerdictText(r.verdict));
        EXPECT_EQ(r.strError, "");
        EXPECT_FALSE(r.bStopped);
        EXPECT_EQ(VerdictKindName(r.verdict), c.pszKind);
        EXPECT_EQ(int(r.verdict.eFake), int(c.eFake));
        if (c.eFake != EFakeKind::None) {
            EXPECT_LE(std::max(r.verdict.nRealBytes, c.nReal) - std::min(r.verdict.nRealBytes, c.nReal), M);
            if (c.bExactSize) {
                EXPECT_EQ(r.verdict.nRealBytes, c.nReal);
            }
            if (c.eFake == EFakeKind::Wraparound) {
                EXPECT_EQ(r.verdict.nAliasedToSector, 0u);
            }
        }
        // Narrowing a boundary down is no cache: only a cache makes blocks past the end look stored,
        // and the run names one that did.
        if (c.nCacheBytes == 0 && c.nCacheBeyondBytes == 0) {
            EXPECT_EQ(log.strLog.find("A cache of writes"), std::string::npos);
        }
        if (c.nCacheBeyondBytes) {
            EXPECT_NE(log.strLog.find("A cache of writes past the real end made"), std::string::npos);
        }
        if (c.nBadCount) {
            ASSERT_EQ(r.verdict.BadRanges.size(), 1u);
            EXPECT_EQ(r.verdict.BadRanges[0].nFirstSector, c.nBadFirst);
            EXPECT_EQ(r.verdict.BadRanges[0].nSectorCount, c.nBadCount);
        }
        // The user's data is back and the journal gone.
        EXPECT_TRUE(r.restore.bOk) << r.restore.strError;
        EXPECT_TRUE(pCard->Data() == before);
        EXPECT_FALSE(std::ifstream(dir.File("j")).good());
        std::printf("[ %-44s ] %s; wrote %.1f MiB in %d rounds, %.2f s\n", c.pszName,
                    VerdictKindName(r.verdict).c_str(), double(r.nBytesWritten) / M, r.nRounds,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
    }
}

// Keeps the surface test's summary.
class CSummaryKeeper : public CDiagReceiver {
  public:
    void OnDiagError(TEST_ERROR) override { ++nErrors; }
    void OnDiagFinished() override {}
    void OnDiagAborted() override {}
    void OnDiagSummary(const DIAG_SUMMARY& s) override { summary = s; }
    DIAG_SUMMARY summary;
    uint64_t nErrors = 0;
};

// The same cards judged by a whole-card surface test (quick mode, large requests, as the page and
// the command line run it) in each mode a user can pick: the ADDRESS pattern writes every sector,
// so no write cache can hide what the card lost; the default run of one byte value and the run
// that keeps the data check the capacity first, so they name the same fakes. Bad sectors come out
// exact, and the run that keeps the data leaves every byte as it was.
TEST(SurfaceTest, JudgesEmulatedCardsInEveryMode) {
    enum EMode { Address, DefaultByte, KeepData };
    const char* const kModeNames[] = {"ADDRESS", "default byte", "keep the data"};
    CTempDir dir;
    for (EMode eMode : {Address, DefaultByte, KeepData}) {
        for (const CARD& c : kCards) {
            // Keeping the data syncs a journal per chunk: a few cards of each kind show it.
            const std::string strName = c.pszName;
            if (eMode == KeepData && strName != "genuine, unreadable sectors" &&
                strName != "genuine, write-failing sectors" && strName != "wraparound at 1/4" &&
                strName != "limbo, stale data" && strName != "wraparound with a 4 MiB cache")
                continue;
            SCOPED_TRACE(std::string(kModeNames[eMode]) + ": " + c.pszName);
            auto pCard = MakeCard(c);
            const std::vector<uint8_t> before = pCard->Data();
            TEST_OPTIONS options;
            options.bStopAtError = 0;
            options.nErrLimit = UINT32_MAX;
            TEST_JOB job;
            job.SizeInfo.BytesPerSector = c.nSectorSize;
            job.SizeInfo.BytesPerTrack = 63 * c.nSectorSize;
            job.SizeInfo.TotalSectors = c.nClaimed / c.nSectorSize;
            job.SizeInfo.TotalTracks = c.nClaimed / job.SizeInfo.BytesPerTrack;
            job.hDevice = pCard.get();
            job.pOptions = &options;
            job.nCycles = 1;
            job.nRequestBytes = kDiagRequestBytes;
            job.bProbeFailures = true;
            job.bCheckCapacity = eMode != Address;
            TEST_OPTIONS keepOptions = options;
            if (eMode == KeepData) {
                keepOptions.bWriteOnly = 1;
                job.bKeepData = true;
                job.strJournalPath = dir.File("journal");
                job.journalIdentity = CardIdentity(*pCard);
            }
            AddStartPasses(job, eMode == KeepData ? keepOptions : options, 0xA5, eMode != DefaultByte);
            CRunControl control;
            CSummaryKeeper keeper;
            const DiagOutcome eOutcome = DiagThreadProc(job, keeper, control);
            EXPECT_EQ(eOutcome, DIAG_FINISHED);
            // Once the capacity check has found a fake card's real end, the passes keep below it:
            // no error from the space past it, beyond the one block where a read pass met it.
            if (c.eFake != EFakeKind::None && eMode != Address) {
                EXPECT_LE(keeper.nErrors, 1u);
            }
            const VERDICT& v = keeper.summary.verdict;
            SCOPED_TRACE(DiagSummaryText(keeper.summary));
            EXPECT_EQ(VerdictKindName(v), c.pszKind);
            EXPECT_EQ(int(v.eFake), int(c.eFake));
            EXPECT_EQ(v.nClaimedBytes, c.nClaimed);
            EXPECT_TRUE(v.bCapacityChecked);
            if (c.eFake != EFakeKind::None) {
                EXPECT_LE(std::max(v.nRealBytes, c.nReal) - std::min(v.nRealBytes, c.nReal), M);
            }
            if (c.nBadCount) {
                ASSERT_EQ(v.BadRanges.size(), 1u);
                EXPECT_EQ(v.BadRanges[0].nFirstSector, c.nBadFirst);
                EXPECT_EQ(v.BadRanges[0].nSectorCount, c.nBadCount);
                EXPECT_EQ(int(v.BadRanges[0].eKind), c.eBad == MemoryBlockDevice::FailRead
                                                         ? int(BAD_RANGE::Unreadable)
                                                         : int(BAD_RANGE::WriteFailing));
            } else if (c.eFake == EFakeKind::None) {
                EXPECT_EQ(keeper.nErrors, 0u);
            }
            if (eMode == KeepData) {
                EXPECT_TRUE(pCard->Data() == before);
                EXPECT_FALSE(std::ifstream(job.strJournalPath).good());
            }
        }
    }
}

// A surface test of the whole card (63 sectors a track) as the start step sets it up: large
// requests, failures located, the capacity checked; the passes are the caller's.
TEST_JOB WholeCardJob(BlockDevice& card, TEST_OPTIONS& options) {
    TEST_JOB job;
    job.SizeInfo.BytesPerSector = 512;
    job.SizeInfo.BytesPerTrack = 63 * 512;
    job.SizeInfo.TotalSectors = card.Size() / 512;
    job.SizeInfo.TotalTracks = card.Size() / job.SizeInfo.BytesPerTrack;
    job.hDevice = &card;
    job.pOptions = &options;
    job.nCycles = 1;
    job.nRequestBytes = kDiagRequestBytes;
    job.bProbeFailures = true;
    job.bCheckCapacity = true;
    return job;
}

// A test that erases a genuine card checks its capacity inside its first write pass: a few MiB
// of stamped blocks, not a probe that writes the card's first 128 MiB over before the pass does.
TEST(SurfaceTest, ErasingTestChecksTheCapacityWithinItsWritePass) {
    MemoryBlockDevice card(256 * M);
    TEST_OPTIONS options;
    TEST_JOB job = WholeCardJob(card, options);
    AddStartPasses(job, options, 0xA5, false);
    CRunControl control;
    CSummaryKeeper keeper;
    EXPECT_EQ(DiagThreadProc(job, keeper, control), DIAG_FINISHED);
    const DIAG_SUMMARY& summary = keeper.summary;
    EXPECT_EQ(DiagSummaryText(summary), "No errors: the card holds the 256.0 MiB it claims.");
    EXPECT_LE(summary.nBytesWritten, card.Size() + 16 * M + 4096);
    EXPECT_LE(summary.nBytesRead, card.Size() + 16 * M + 4096);
}

// A default test stopped after its capacity check found a fake card, then continued from its last
// checkpoint: the continued run does not check again, yet keeps the fake verdict and the real end
// (a one-byte pattern reads back right from a wraparound card's every sector).
TEST(SurfaceTest, ContinuedRunKeepsTheCapacityFinding) {
    auto pCard = MakeCard(CARD{"wraparound at 1/4", 256 * M, 64 * M});
    TEST_OPTIONS options;
    TEST_JOB job = WholeCardJob(*pCard, options);
    AddStartPasses(job, options, 0xA5, false);
    CRunControl control;
    // Where the stop left it: the last checkpoint, the one a stop request makes.
    std::optional<DIAG_POSITION> stoppedAt;
    job.nCheckpointBytes = 8 * M;
    job.tCheckpointEvery = std::chrono::milliseconds(0);
    job.fnCheckpoint = [&](const DIAG_POSITION& pos) {
        if (pos.capacity.bChecked && pos.nBlock > 0)
            control.RequestStop();
        stoppedAt = pos;
    };
    CSummaryKeeper first;
    ASSERT_EQ(DiagThreadProc(job, first, control), DIAG_ABORTED);
    ASSERT_TRUE(stoppedAt);
    EXPECT_EQ(stoppedAt->capacity.eFake, EFakeKind::Wraparound);

    TEST_JOB resumed = WholeCardJob(*pCard, options);
    AddStartPasses(resumed, options, 0xA5, false);
    resumed.startAt = *stoppedAt;
    CRunControl again;
    CSummaryKeeper rest;
    EXPECT_EQ(DiagThreadProc(resumed, rest, again), DIAG_FINISHED);
    const VERDICT& v = rest.summary.verdict;
    EXPECT_EQ(v.eFake, EFakeKind::Wraparound) << DiagSummaryText(rest.summary);
    EXPECT_EQ(v.nRealBytes, 64 * M);
    EXPECT_EQ(rest.nErrors, 0u);
    // Below the real end only: the rest of the write pass and one read pass of 64 MiB.
    EXPECT_LE(rest.summary.nBytesWritten + rest.summary.nBytesRead, 128 * M);
    EXPECT_EQ(resumed.SizeInfo.TotalSectors, 256 * M / 512); // the job's own, given back
}

// A card that silently stops storing writes (acknowledged, never kept): the probe and every
// writing mode of the surface test, as the start step runs them, name it with where it happened,
// never as limbo or a stretch of bad sectors: after 100 MiB the capacity check meets it, after
// 200 MiB (more than the probe writes on this card) the surface test's own passes.
TEST(SurfaceTest, CardThatStopsStoringIsNamedInEveryMode) {
    enum EMode { Probe, Address, DefaultByte, KeepData };
    const char* const kModeNames[] = {"probe", "ADDRESS", "default byte", "keep the data"};
    CTempDir dir;
    for (uint64_t nStopAfter : {100 * M, 200 * M})
        for (EMode eMode : {Probe, Address, DefaultByte, KeepData}) {
            if (nStopAfter > 100 * M && eMode == Probe)
                continue;
            SCOPED_TRACE(std::string(kModeNames[eMode]) + ", stops after " + std::to_string(nStopAfter / M) +
                         " MiB");
            MemoryBlockDevice card(256 * M);
            card.SetStopStoringAfter(nStopAfter);
            VERDICT v;
            if (eMode == Probe) {
                CRunControl control;
                v = RunCapacityProbe(card, control, nullptr).verdict;
            } else {
                TEST_OPTIONS options;
                TEST_JOB job = WholeCardJob(card, options);
                TEST_OPTIONS keepOptions = options;
                if (eMode == KeepData) {
                    keepOptions.bWriteOnly = 1;
                    job.bKeepData = true;
                    job.strJournalPath = dir.File("journal" + std::to_string(nStopAfter / M));
                    job.journalIdentity = CardIdentity(card);
                }
                AddStartPasses(job, eMode == KeepData ? keepOptions : options, 0xA5, eMode != DefaultByte);
                CRunControl control;
                CSummaryKeeper keeper;
                EXPECT_EQ(DiagThreadProc(job, keeper, control), DIAG_ENDED_BY_ERRORS);
                v = keeper.summary.verdict;
            }
            SCOPED_TRACE(VerdictText(v));
            EXPECT_EQ(VerdictKindName(v), "stopped-storing");
            // Where the card stopped during a put-back, to the put-back's piece of 4 MiB.
            const uint64_t nWithin = eMode == KeepData && nStopAfter > 100 * M ? 4 * M : M;
            EXPECT_LE(std::max(v.nStoppedStoringAfterBytes, nStopAfter) -
                          std::min(v.nStoppedStoringAfterBytes, nStopAfter),
                      nWithin);
            EXPECT_FALSE(v.IsFake());
            EXPECT_TRUE(v.BadRanges.empty());
            if (eMode == KeepData) {
                // What the card no longer stores cannot be put back either: the journal keeps it.
                EXPECT_TRUE(v.bPutBackFailed);
                EXPECT_TRUE(std::ifstream(dir.File("journal" + std::to_string(nStopAfter / M))).good());
            }
        }
}

// A stop request in the middle of the writes: the run ends, says it is incomplete, and the data
// is back all the same.
TEST(CapacityProbe, StopMidRunPutsTheDataBack) {
    CTempDir dir;
    CARD c{"wraparound at 1/4", 256 * M, 64 * M};
    auto pCard = MakeCard(c);
    pCard->SetFakeCapacity(256 * M);
    const std::vector<uint8_t> before = pCard->Data();
    CRunControl control;
    uint64_t nWrites = 0;
    pCard->SetTransferHook([&](MemoryBlockDevice::Op e, uint64_t, uint64_t) {
        if (e == MemoryBlockDevice::OpWrite && ++nWrites == 20)
            control.RequestStop();
    });
    std::string strError;
    auto pJournal = CJournal::Create(dir.File("j"), CardIdentity(*pCard), 0, strError);
    PROBE_PARAMS params;
    params.nCacheDefeatBytes = 16 * M;
    PROBE_RESULT r = RunCapacityProbe(*pCard, control, pJournal.get(), params);
    EXPECT_TRUE(r.bStopped);
    EXPECT_TRUE(r.verdict.bIncomplete);
    EXPECT_TRUE(r.restore.bOk) << r.restore.strError;
    EXPECT_TRUE(pCard->Data() == before);
}

// A check stopped at any point claims no more than it had found: a fake card's real size only once
// it was narrowed, before that at most what was seen stored, and said to be open.
TEST(CapacityProbe, StoppedCheckClaimsOnlyWhatItMeasured) {
    for (CARD::Beyond eBeyond : {CARD::Wrap, CARD::LimboZero}) {
        // A whole run first, to count its writes; then one stopped at each sixteenth of them.
        uint64_t nRunWrites = 0;
        for (uint64_t k = 0; k < 16; ++k) {
            const uint64_t nStopAt = k * nRunWrites / 16;
            SCOPED_TRACE(
                (eBeyond == CARD::Wrap ? "wraparound, stopped at write " : "limbo, stopped at write ") +
                std::to_string(nStopAt));
            auto pCard = MakeCard(CARD{"fake", 256 * M, 64 * M, eBeyond});
            CRunControl control;
            uint64_t nWrites = 0;
            pCard->SetTransferHook([&](MemoryBlockDevice::Op e, uint64_t, uint64_t) {
                if (e == MemoryBlockDevice::OpWrite && ++nWrites == nStopAt)
                    control.RequestStop();
            });
            PROBE_PARAMS params;
            params.nCacheDefeatBytes = 16 * M;
            const PROBE_RESULT r = RunCapacityProbe(*pCard, control, nullptr, params);
            if (k == 0) {
                ASSERT_FALSE(r.bStopped);
                nRunWrites = nWrites;
            }
            const VERDICT& v = r.verdict;
            if (!v.IsFake())
                continue;
            if (v.bRealSizeOpen) {
                EXPECT_TRUE(r.bStopped);
                EXPECT_LE(v.nRealBytes, 64 * M);
            } else {
                EXPECT_LE(std::max(v.nRealBytes, 64 * M) - std::min(v.nRealBytes, 64 * M), M)
                    << VerdictText(v);
            }
        }
    }
}

// A medium below one whole sector (or of none) is refused by the engine itself, with a sentence,
// before it saves, writes or reads anything; the verdict says nothing was tested.
TEST(CapacityProbe, MediumBelowOneSectorIsNotProbed) {
    const struct {
        uint64_t nBytes;
        uint32_t nSectorSize;
    } cases[] = {{0, 512}, {100, 512}, {511, 512}, {4095, 4096}};
    for (const auto& c : cases) {
        CTempDir dir;
        MemoryBlockDevice dev(c.nBytes, c.nSectorSize);
        const std::vector<uint8_t> before = dev.Data();
        std::string strError;
        auto pJournal = CJournal::Create(dir.File("j"), CardIdentity(dev), 0, strError);
        ASSERT_TRUE(pJournal) << strError;
        CRunControl control;
        PROBE_RESULT r = RunCapacityProbe(dev, control, pJournal.get());
        EXPECT_NE(r.strError.find(c.nBytes ? "less than one sector" : "0 bytes"), std::string::npos)
            << c.nBytes << ": " << r.strError;
        EXPECT_EQ(dev.ReadCount() + dev.WriteCount(), 0u) << c.nBytes;
        EXPECT_EQ(pJournal->EntryCount(), 0u) << c.nBytes;
        EXPECT_TRUE(dev.Data() == before);
        EXPECT_EQ(r.nBytesWritten + r.nBytesRead, 0u);
        EXPECT_EQ(VerdictKindName(r.verdict), "not-tested");
        EXPECT_FALSE(r.bJournal); // nothing was saved, so no restore is due
    }
}

// A card that drops off in the middle: "vanished", never "fake", and the journal is kept for a
// later restore.
TEST(CapacityProbe, VanishedCardKeepsTheJournal) {
    CTempDir dir;
    auto pCard = std::make_unique<MemoryBlockDevice>(128 * M);
    pCard->VanishAfter(60);
    std::string strError;
    auto pJournal = CJournal::Create(dir.File("j"), CardIdentity(*pCard), 0, strError);
    CRunControl control;
    PROBE_PARAMS params;
    params.nCacheDefeatBytes = 16 * M;
    PROBE_RESULT r = RunCapacityProbe(*pCard, control, pJournal.get(), params);
    EXPECT_EQ(VerdictKindName(r.verdict), "vanished") << VerdictText(r.verdict);
    EXPECT_FALSE(r.verdict.IsFake());
    EXPECT_FALSE(r.restore.bOk);
    EXPECT_TRUE(std::ifstream(dir.File("j")).good());
}

// A journal for another disk is refused before anything is written; the right disk takes it.
TEST(CapacityProbe, JournalForAnotherDiskIsRefused) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 8 * M));
    std::string strJournal = dir.File("card.vjournal");
    {
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(pDev);
        std::string strError;
        auto pJournal = CJournal::Create(strJournal, GetJournalIdentity(strImage, *pDev), 0, strError);
        ASSERT_TRUE(pJournal) << strError;
        ASSERT_EQ(pJournal->Save(*pDev, 0, 64 * 1024).nErrno, 0);
        AlignedBuffer junk(64 * 1024);
        std::memset(junk.data(), 0xAB, junk.size());
        MarkJournalSectors(junk.data(), junk.size(), pJournal->Salt()); // as the run's writes are
        ASSERT_TRUE(pDev->Write(0, junk.data(), junk.size()).Complete(junk.size()));
    } // the process "dies" here: the journal stays
    class CYes : public CAsker {
        bool Ask(const ASK_MESSAGE&) override { return true; }
        void Tell(const ASK_MESSAGE&) override {}
    } yes;
    ASSERT_EQ(::truncate(strImage.c_str(), 16 * M), 0); // now another disk at that path
    JOURNAL_FILE_RESTORE r = RestoreJournalFile(strJournal, yes);
    EXPECT_FALSE(r.bOk);
    EXPECT_NE(r.strError.find("belongs to another disk"), std::string::npos) << r.strError;
    EXPECT_NE(r.strError.find("16777216"), std::string::npos) << r.strError;
    std::ifstream f(strImage, std::ios::binary);
    EXPECT_EQ(f.get(), 0xAB); // nothing was written

    ASSERT_EQ(::truncate(strImage.c_str(), 8 * M), 0);
    r = RestoreJournalFile(strJournal, yes);
    EXPECT_TRUE(r.bOk) << r.strError;
    std::ifstream g(strImage, std::ios::binary);
    EXPECT_EQ(g.get(), 0);
    EXPECT_FALSE(std::ifstream(strJournal).good());
}

// What the probe writes, how many rounds it takes and how often it syncs its journal stay the
// same whatever the card claims: fakes of 1 GiB and of 2 TiB with the same real size (an
// arbitrary one, and one at a size fakes are made in above the close samples) cost alike, the
// wraparound size and the limbo boundary come out to the sector, and the journal syncs once a
// round (its entries, then the record that counts them).
TEST(CapacityProbe, WorkStaysBoundedWhateverTheClaim) {
    const struct {
        const char* pszName;
        uint64_t nReal;
        CARD::Beyond eBeyond;
    } cards[] = {
        {"wraparound at 40 MiB + 7 sectors", 40 * M + 7 * 512, CARD::Wrap},
        {"limbo from 40 MiB + 7 sectors", 40 * M + 7 * 512, CARD::LimboZero},
        {"wraparound at 160 MiB", 160 * M, CARD::Wrap},
        // On 2 TiB the first sample to alias lies near 983 times the size: its divisors tell.
        {"wraparound at 150 MiB + 9 sectors", 150 * M + 9 * 512, CARD::Wrap},
    };
    CTempDir dir;
    for (const auto& c : cards) {
        uint64_t nWrittenAt1G = 0, nReadsAt1G = 0;
        int nRoundsAt1G = 0;
        for (uint64_t nClaim : {1024 * M, 2048 * 1024 * M}) {
            SCOPED_TRACE(std::string(c.pszName) + ", claims " + std::to_string(nClaim / M) + " MiB");
            CARD card{c.pszName, nClaim, c.nReal, c.eBeyond};
            auto pCard = MakeCard(card);
            const std::vector<uint8_t> before = pCard->Data();
            std::string strError;
            auto pJournal = CJournal::Create(dir.File("j"), CardIdentity(*pCard), 0, strError);
            ASSERT_TRUE(pJournal) << strError;
            CRunControl control;
            PROBE_PARAMS params;
            // Close samples every 16 MiB, up to 1 GiB; one sector every 32 MiB over the claim.
            params.nCacheDefeatBytes = 32 * M;
            params.nBlockBytes = 8192; // a small journal: this is about counts, not bytes
            CCollect log;
            PROBE_RESULT r = RunCapacityProbe(*pCard, control, pJournal.get(), params, &log);
            SCOPED_TRACE(log.strLog + VerdictText(r.verdict));
            EXPECT_EQ(int(r.verdict.eFake),
                      int(c.eBeyond == CARD::Wrap ? EFakeKind::Wraparound : EFakeKind::Limbo));
            EXPECT_EQ(r.verdict.nRealBytes, c.nReal);
            EXPECT_EQ(log.strLog.find("A cache of writes"), std::string::npos);
            EXPECT_TRUE(r.restore.bOk) << r.restore.strError;
            EXPECT_TRUE(pCard->Data() == before);
            EXPECT_LE(pJournal->SyncCount(), 1u + 2u * uint64_t(r.nRounds));
            if (nClaim == 1024 * M) {
                nWrittenAt1G = r.nBytesWritten;
                nReadsAt1G = pCard->ReadCount();
                nRoundsAt1G = r.nRounds;
            } else {
                // Nor are they read past a limbo boundary, where every sample came back lost:
                // what the extra samples of a larger claim cost, not one read per region.
                if (c.eBeyond == CARD::LimboZero) {
                    EXPECT_LE(pCard->ReadCount(), nReadsAt1G * 2);
                }
                // The sectors at every multiple of the region (65,536 of them here, 32 MiB if
                // they were written) are only read: what is written stays what 1 GiB costs.
                EXPECT_LE(r.nBytesWritten, nWrittenAt1G * 5 / 4);
                EXPECT_LE(r.nRounds, nRoundsAt1G + 3);
            }
        }
    }
}

// A genuine card of 2 TiB costs what one of 1 GiB does: sparse image files, non-destructive runs.
TEST(CapacityProbe, GenuineCardOfTwoTebibytesCostsWhatOneOfAGibibyteDoes) {
    uint64_t nWrittenAt1G = 0;
    for (uint64_t nClaim : {1024 * M, 2048 * 1024 * M}) {
        SCOPED_TRACE(std::to_string(nClaim / M) + " MiB");
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        ASSERT_TRUE(MakeSparseFile(strImage, nClaim));
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(pDev) << nErr;
        std::string strError;
        auto pJournal = CJournal::Create(dir.File("j"), GetJournalIdentity(strImage, *pDev), 0, strError);
        ASSERT_TRUE(pJournal) << strError;
        CRunControl control;
        PROBE_PARAMS params;
        // The region cards get: 16384 sectors at its multiples over 2 TiB, each a read of a hole
        // of the image, the least a 2 TiB claim costs.
        params.nCacheDefeatBytes = 128 * M;
        params.nBlockBytes = 8192;
        PROBE_RESULT r = RunCapacityProbe(*pDev, control, pJournal.get(), params);
        EXPECT_EQ(VerdictKindName(r.verdict), "no-errors") << VerdictText(r.verdict);
        EXPECT_TRUE(r.verdict.bCapacityChecked);
        EXPECT_TRUE(r.restore.bOk) << r.restore.strError;
        EXPECT_LE(pJournal->SyncCount(), 1u + 2u * uint64_t(r.nRounds));
        // The sectors at every multiple of the region are only read.
        if (nClaim == 1024 * M)
            nWrittenAt1G = r.nBytesWritten;
        else
            EXPECT_LE(r.nBytesWritten, nWrittenAt1G * 5 / 4);
    }
}

// Wraparound fakes whose real size lies far from any size the fixed samples sit at, with the
// cache-defeat region cards really get (128 MiB): the first sample past each real size lies more
// than the region past it, so only the samples at every multiple of the region catch them. Each
// is judged wraparound with its real size to the sector. (Without a journal: what one saves and
// puts back is the same whatever the card; the other tests hold it to that.)
TEST(CapacityProbe, CatchesWraparoundsOfEveryRealSize) {
    constexpr uint64_t G = 1024 * M;
    const struct {
        const char* pszName;
        uint64_t nClaimed;
        uint64_t nReal;
    } cards[] = {
        {"64 GiB claimed, 29.8 GiB real", 64 * G, 62495129ull * 512},
        {"2 TiB claimed, 7.4 GiB real", 2048 * G, 15518924ull * 512},
        {"64 GiB claimed, one region and one sector past 40 GiB", 64 * G, 40 * G + 128 * M + 512},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.pszName);
        CSparseCard card(c.nClaimed, c.nReal, CSparseCard::Wrap);
        CRunControl control;
        CCollect log;
        PROBE_RESULT r = RunCapacityProbe(card, control, nullptr, PROBE_PARAMS{}, &log);
        SCOPED_TRACE(log.strLog + VerdictText(r.verdict));
        EXPECT_EQ(r.strError, "");
        EXPECT_EQ(VerdictKindName(r.verdict), "fake-capacity");
        EXPECT_EQ(int(r.verdict.eFake), int(EFakeKind::Wraparound));
        EXPECT_EQ(r.verdict.nRealBytes, c.nReal);
        EXPECT_TRUE(r.verdict.bCapacityChecked);
    }
}

} // namespace
// A cache of writes past the real end, with that end in the card's last quarter, where the
// defeat region covers every sample past it: the probe as the surface test and `probe` run it
// (the full defeat region) finds the real end to the MiB, for caches up to a quarter of the
// space past the end.
TEST(CapacityProbe, CacheOfWritesPastAnEndNearTheClaimIsDefeated) {
    for (uint64_t nReal : {192 * M, 200 * M, 224 * M, 240 * M})
        for (uint64_t nCache : {4 * M, 8 * M}) {
            if (nCache * 4 > 256 * M - nReal)
                continue;
            SCOPED_TRACE(std::to_string(nReal / M) + " MiB real, " + std::to_string(nCache / M) +
                         " MiB cache");
            CARD c{"limbo", 256 * M, nReal, CARD::LimboZero};
            c.nCacheBeyondBytes = nCache;
            auto pCard = MakeCard(c);
            CRunControl control;
            const VERDICT v = RunCapacityProbe(*pCard, control, nullptr, PROBE_PARAMS(), nullptr).verdict;
            EXPECT_EQ(int(v.eFake), int(EFakeKind::Limbo)) << VerdictText(v);
            EXPECT_LE(std::max(v.nRealBytes, nReal) - std::min(v.nRealBytes, nReal), M);
        }
}
