#include "diagnose/DiagEngine.h"

#include "capacity/Probe.h"
#include "capacity/Stamp.h"
#include "common/SlowRegions.h"
#include "common/Units.h"
#include "device/TransferQueue.h"
#include "diagnose/PatternCompare.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

namespace {

// PASS_INTERRUPTED: the pass's request hook asked it to end (it is run again).
enum PassEnd { PASS_DONE, PASS_STOP_SEEN, PASS_RUN_ENDED, PASS_VANISHED, PASS_INTERRUPTED };

// How a sector read back by a comparing pass differs from what was written.
enum SectorClass { SC_LOST, SC_CHANGED, SC_MISMATCH, SC_READ_FAIL, SC_OVERWRITTEN, SC_UNSTABLE };

struct SECTOR_RUN {
    uint64_t nFirst;
    uint64_t nCount;
    SectorClass eClass;
};

// Failed transfers with EIO before the worker re-reads a sector that worked to see whether the
// card is still there: a bad area fails a few requests in a row, a card that went away fails all.
constexpr int kFailuresBeforePresenceCheck = 8;
// How far past the start of the block that ended a run a bad range is followed.
constexpr uint64_t kFollowBadBytes = 1ull << 20;
// The shortest run of lost sectors up to the end of the card that counts as the part of a fake
// card that stores nothing (a few lost sectors at the end are bad sectors).
constexpr uint64_t kMinLimboBytes = kMiB;

// What a pass writes to the sector at nAt: its byte, or the sector's stamp.
void PassSectorData(const TEST_PASS& pass, const STAMP_KEY& key, uint64_t nAt, uint8_t* pSector) {
    if (pass.bAddress)
        FillStamped(key, nAt, pSector, key.nSectorSize);
    else
        std::memset(pSector, pass.byPattern, key.nSectorSize);
}

// Collects what the comparing passes saw, sector by sector where it failed, and turns it into
// the run's verdict. Sectors are the device's logical sectors.
class CJudge {
  public:
    CJudge(DIAG_SUMMARY& summary, uint64_t nTotalSectors, uint32_t nSectorSize)
        : m_summary(summary), m_nTotalSectors(nTotalSectors), m_nSectorSize(nSectorSize) {}

    void BeginReadPass() {
        m_runs.clear();
        m_nMinAliasBytes = 0;
        m_bInRead = true;
    }
    void Add(uint64_t nSector, uint64_t nCount, SectorClass e) {
        if (!m_bInRead) { // write pass: its read-backs go straight to the verdict
            if (e != SC_OVERWRITTEN)
                AddBad(nSector, nCount, e);
            return;
        }
        if (!m_runs.empty()) {
            SECTOR_RUN& r = m_runs.back();
            if (r.eClass == e && r.nFirst + r.nCount == nSector) {
                r.nCount += nCount;
                return;
            }
        }
        m_runs.push_back({nSector, nCount, e});
    }
    // The sector at nOffset holds the stamp written at nFoundOffset: the two share storage.
    void Aliased(uint64_t nOffset, uint64_t nFoundOffset) {
        uint64_t nDiff = nOffset > nFoundOffset ? nOffset - nFoundOffset : nFoundOffset - nOffset;
        if (nDiff && (m_nMinAliasBytes == 0 || nDiff < m_nMinAliasBytes)) {
            m_nMinAliasBytes = nDiff;
            m_nAliasAt = std::min(nOffset, nFoundOffset);
            m_nAliasFound = nFoundOffset;
        }
        Add(nOffset / m_nSectorSize, 1, SC_OVERWRITTEN);
    }
    // The closest pair of offsets seen sharing storage: the sector at nAt holds nFound's stamp.
    // Their distance is a multiple of the wrap size (exactly it once the whole card was read).
    bool AliasSeen(uint64_t& nAt, uint64_t& nFound, uint64_t& nDistance) const {
        nAt = m_nAliasAt;
        nFound = m_nAliasFound;
        nDistance = m_nMinAliasBytes;
        return m_nMinAliasBytes != 0;
    }
    void SetAliasDistance(uint64_t nDistance) { m_nMinAliasBytes = nDistance; }
    // What this read pass saw from nSector on tells nothing about the card's sectors.
    void DropFrom(uint64_t nSector) {
        std::vector<SECTOR_RUN> kept;
        for (SECTOR_RUN r : m_runs)
            if (r.nFirst < nSector) {
                r.nCount = std::min(r.nCount, nSector - r.nFirst);
                kept.push_back(r);
            }
        m_runs.swap(kept);
    }
    void WriteFailed(uint64_t nSector, uint64_t nCount) {
        m_summary.verdict.AddBadSectors(nSector, nCount, BAD_RANGE::WriteFailing);
    }

    // bWhole: the pass read the whole medium, so a run up to its end means something.
    void EndReadPass(bool bWhole, bool bAddress) {
        if (!m_bInRead)
            return;
        m_bInRead = false;
        VERDICT& v = m_summary.verdict;
        uint64_t nLimboFrom = UINT64_MAX;
        if (bWhole && !m_runs.empty()) {
            // Lost (or failing) sectors up to the end; the last writes may still read back from
            // a write cache, which can hide no more than the lost run it sits behind.
            const SECTOR_RUN& last = m_runs.back();
            const uint64_t nEnd = last.nFirst + last.nCount;
            const uint64_t nCached = m_nTotalSectors > nEnd ? m_nTotalSectors - nEnd : 0;
            uint64_t nStart = nEnd;
            for (size_t i = m_runs.size(); i > 0; --i) {
                const SECTOR_RUN& r = m_runs[i - 1];
                if (r.nFirst + r.nCount != nStart || r.eClass == SC_CHANGED || r.eClass == SC_OVERWRITTEN ||
                    r.eClass == SC_UNSTABLE)
                    break;
                nStart = r.nFirst;
            }
            const uint64_t nLost = nEnd - nStart;
            if (nLost > 0 && nLost * m_nSectorSize >= kMinLimboBytes && nLost >= nCached)
                nLimboFrom = nStart;
        }
        if (bAddress) {
            const bool bWrap = m_nMinAliasBytes != 0;
            const bool bLimbo = nLimboFrom != UINT64_MAX;
            if (bWrap || bLimbo) {
                v.eFake = bWrap && bLimbo ? EFakeKind::Mixed
                          : bWrap         ? EFakeKind::Wraparound
                                          : EFakeKind::Limbo;
                v.nRealBytes = bLimbo ? nLimboFrom * m_nSectorSize : m_nMinAliasBytes;
                if (bWrap)
                    v.nRealBytes = std::min(v.nRealBytes, m_nMinAliasBytes);
                v.nAliasedToSector = 0;
            }
        } else if (nLimboFrom != UINT64_MAX) {
            m_summary.bLooksFake = true;
            m_summary.nLooksFakeFromSector = nLimboFrom;
            nLimboFrom = UINT64_MAX; // one byte value cannot prove it: the sectors stay bad sectors
        }
        for (const SECTOR_RUN& r : m_runs) {
            if (r.eClass == SC_OVERWRITTEN || r.nFirst >= nLimboFrom)
                continue;
            uint64_t nCount = std::min(r.nCount, nLimboFrom - r.nFirst);
            AddBad(r.nFirst, nCount, r.eClass);
        }
        m_runs.clear();
    }

  private:
    // Mismatches in sectors whose write failed are explained by that failure and not listed
    // again.
    void AddBad(uint64_t nFirst, uint64_t nCount, SectorClass e) {
        VERDICT& v = m_summary.verdict;
        if (e == SC_READ_FAIL || e == SC_UNSTABLE) {
            v.AddBadSectors(nFirst, nCount, e == SC_READ_FAIL ? BAD_RANGE::Unreadable : BAD_RANGE::Unstable);
            return;
        }
        std::vector<BAD_RANGE> writeFailing;
        for (const BAD_RANGE& r : v.BadRanges)
            if (r.eKind == BAD_RANGE::WriteFailing)
                writeFailing.push_back(r);
        uint64_t nAt = nFirst;
        const uint64_t nEnd = nFirst + nCount;
        for (const BAD_RANGE& w : writeFailing) {
            const uint64_t nWEnd = w.nFirstSector + w.nSectorCount;
            if (nWEnd <= nAt || w.nFirstSector >= nEnd)
                continue;
            if (w.nFirstSector > nAt)
                v.AddBadSectors(nAt, w.nFirstSector - nAt, BAD_RANGE::Mismatching);
            nAt = std::max(nAt, nWEnd);
        }
        if (nAt < nEnd)
            v.AddBadSectors(nAt, nEnd - nAt, BAD_RANGE::Mismatching);
    }

    DIAG_SUMMARY& m_summary;
    uint64_t m_nTotalSectors;
    uint32_t m_nSectorSize;
    std::vector<SECTOR_RUN> m_runs;
    uint64_t m_nMinAliasBytes = 0;
    uint64_t m_nAliasAt = 0;
    uint64_t m_nAliasFound = 0;
    bool m_bInRead = false;
};

class CPassRunner {
  public:
    CPassRunner(TEST_JOB& job, CDiagReceiver& receiver, CRunControl& control, uint64_t& nErrors,
                CJudge& judge, DIAG_SUMMARY& summary, STAMP_KEY key)
        : m_job(job), m_receiver(receiver), m_control(control), m_nErrors(nErrors), m_judge(judge),
          m_summary(summary), m_key(key) {}

    // iStart: the block (counted from the medium's start) at which the pass begins, for a resumed
    // run; blocks before it count as done.
    PassEnd Run(const TEST_PASS& pass, uint32_t c, uint32_t j, uint64_t iStart = 0);
    // The stretches that moved far slower than the card as a whole over every pass, and again
    // when timed once more after the passes: one stalled request on a busy machine is no slow
    // card. A stretch that holds bad sectors is left out (the failures and their probing make it
    // slow, and the bad range names it). Write stretches are timed again only where the run may
    // write (pWritten: the pass whose data is on the card), never in a run that keeps the data.
    std::vector<SLOW_REGION> ConfirmedSlowRegions(const TEST_PASS* pWritten);
    // A read pass that ended early saw only part of the card: the closest aliased pair may lie a
    // few wrap sizes apart. The wrap size divides their distance, and every offset a wrap size
    // further holds the same stamp; a few single-sector reads find the smallest such step.
    void NarrowAlias();
    // Runs fnCheck once, as soon as a pass that does not keep the data has moved its data up to
    // nAt, with the device to itself: nothing past the request that reached nAt has been handed
    // to the device by then. False ends the pass (PASS_INTERRUPTED).
    void CheckAt(uint64_t nAt, std::function<bool()> fnCheck) {
        m_nCheckAt = nAt;
        m_fnCheck = std::move(fnCheck);
    }
    // Runs fnCheck(pass, nAt) at the first block a read pass finds changed, once the card was
    // seen to keep new writes (see EndsAtFirstLoss), with the device to itself. True ends the run.
    void OnFirstLoss(std::function<bool(const TEST_PASS&, uint64_t)> fnCheck) {
        m_fnFirstLoss = std::move(fnCheck);
    }
    // What the capacity check established, for every later checkpoint.
    void SetCapacityFound(const DIAG_POSITION::CAPACITY& capacity) { m_capacity = capacity; }

  private:
    enum BlockEnd { BLOCK_GOOD, BLOCK_FAILED, BLOCK_RUN_ENDED, BLOCK_VANISHED };

    // Reports one failed block; true when that error ends the run.
    bool Report(uint32_t nKind, int nErrno) {
        TEST_ERROR e;
        e.nSector = m_job.nCurrentSector;
        e.nKind = nKind;
        e.dwError = static_cast<uint32_t>(nErrno);
        ++m_nErrors;
        m_receiver.OnDiagError(e);
        return ErrorEndsRun(*m_job.pOptions, m_nErrors);
    }
    bool Comparing() const {
        const TEST_OPTIONS& o = *m_job.pOptions;
        return o.bVerify == 1 && o.bReadOnly == 0;
    }
    // Whole MiB positions of the medium: a partial last one moves in a few small transfers
    // whose rate says nothing about the card.
    uint64_t Positions() const {
        const DISK_SIZE_INFO& si = m_job.SizeInfo;
        return si.TotalSectors * si.BytesPerSector / kMiB;
    }
    // One request; counts what moved, times it and remembers the last sector that answered.
    IoResult Io(bool bWrite, uint64_t nOffset, uint8_t* p, uint64_t nBytes) {
        BlockDevice& dev = *m_job.hDevice;
        CRunClock& clock = m_control.Clock();
        const auto t0 = clock.Now();
        IoResult r = bWrite ? dev.Write(nOffset, p, nBytes) : dev.Read(nOffset, p, nBytes);
        const std::chrono::duration<double> took = clock.Now() - t0;
        Account(bWrite, nOffset, nBytes, r, took.count());
        return r;
    }
    // What one request (made here or by the transfer queue) moved, how long it took, and
    // whether the card answered.
    void Account(bool bWrite, uint64_t nOffset, uint64_t nBytes, const IoResult& r, double dSeconds) {
        (bWrite ? m_summary.nBytesWritten : m_summary.nBytesRead) += r.nDone;
        if (r.Complete(nBytes)) {
            // Only transfers that worked: a failing one is slow for its own reason, already told.
            (bWrite ? m_writeRates : m_readRates).AddTransfer(nOffset, nBytes, dSeconds);
            m_nFailuresInRow = 0;
            m_nAnsweredOffset = nOffset;
            if (!m_bAnswered)
                m_nFirstAnsweredOffset = nOffset;
            m_bAnswered = true;
        } else {
            ++m_nFailuresInRow;
        }
    }
    // Blocks in the request that starts at block k (counted from the medium's start), at most
    // up to block nEnd. See Run.
    uint64_t RequestBlocks(uint64_t k, uint64_t nEnd, uint64_t nBlock) const;
    // Compares bytes read from nOffset with what the pass wrote there; records the sectors that
    // differ. True when all match.
    bool Verify(const TEST_PASS& pass, const uint8_t* p, uint64_t nOffset, uint64_t nBytes);
    // One transfer at nOffset; returns the error kind, or -1 when the transfer was good.
    int Transfer(const TEST_PASS& pass, uint8_t* pBuffer, uint64_t nOffset, uint64_t nBytes, int& nErrno);
    // One block (or the tail) with its report and, when it failed, the search for its bad sectors.
    BlockEnd DoBlock(const TEST_PASS& pass, uint8_t* p, uint64_t nOffset, uint64_t nBytes);
    // The bad sectors of a block that failed with nKind; true when the card has gone.
    bool Locate(const TEST_PASS& pass, uint32_t nKind, int nErrno, uint8_t* p, uint64_t nOffset,
                uint64_t nBytes);
    // After a failed request: true when the card no longer answers at all.
    bool Gone(int nErrno);
    // At the first block of a read pass that does not give back what the write pass wrote: a
    // card that stopped storing writes (worn out, gone read-only without a word) hands back its
    // older data from where the writes stopped being kept. A fresh sample over the sector before
    // the block, which read back right, tells: a card that still stores keeps it. True when it
    // did not (the verdict then says so and after how many bytes), or when the OnFirstLoss check
    // ends the run.
    bool EndsAtFirstLoss(const TEST_PASS& pass, uint64_t nAt);
    // The error rule ends the run at the first failing block, but a bad range does not end where
    // a block does: it is followed sector by sector from nFrom until a sector works (at most
    // kFollowBadBytes past nBlockStart), so the verdict names the whole range. Only where the
    // pass may write anyway: never in a pass that keeps the data.
    void FollowBadRange(const TEST_PASS& pass, uint64_t nBlockStart, uint64_t nFrom);
    // One sector read (and compared) on its own, tried once more when the read fails; what it
    // found goes to the judge: a sector that fails twice is unreadable, one that fails and then
    // reads is unstable. GOOD only when the first read worked and compared equal.
    enum ReadOutcome { READ_GOOD, READ_FAILED, READ_BAD };
    ReadOutcome ReadOnceMore(const TEST_PASS& pass, uint8_t* pSector, uint64_t nAt);
    int m_nLastReadErrno = 0; // of the last failed read of ReadOnceMore
    // One chunk of a write pass that keeps the data (TEST_JOB::bKeepData): blocks
    // [nFirstBlock, nFirstBlock + nBlocks) at nOffset, through the chunk's journal.
    BlockEnd KeepChunk(const TEST_PASS& pass, uint8_t* p, uint64_t nOffset, uint64_t nBlocks, uint64_t nBlock,
                       const std::function<void(uint64_t)>& fnAtBlock);
    void Checkpoint(uint32_t c, uint32_t j, uint64_t nBlock, uint64_t nSector) {
        if (m_job.fnCheckpoint)
            m_job.fnCheckpoint(
                DIAG_POSITION{c, j, nBlock, nSector, false, m_summary.verdict.BadRanges, m_capacity});
    }

    TEST_JOB& m_job;
    CDiagReceiver& m_receiver;
    CRunControl& m_control;
    uint64_t& m_nErrors;
    DIAG_POSITION::CAPACITY m_capacity;
    CJudge& m_judge;
    DIAG_SUMMARY& m_summary;
    STAMP_KEY m_key;
    int m_nFailuresInRow = 0;
    // The last write pass: what the run had written when it began, and whether it wrote the
    // whole card from sector 0 in this run (only then do its offsets count the bytes written).
    uint64_t m_nWrittenBeforeWritePass = 0;
    bool m_bWritePassWhole = false;
    bool m_bStoringChecked = false;
    uint64_t m_nAnsweredOffset = 0; // sector 0 until a request has worked
    // The first request that worked: away from a flaky stretch where the last one may lie.
    bool m_bAnswered = false;
    uint64_t m_nFirstAnsweredOffset = 0;
    uint64_t m_nCheckAt = UINT64_MAX; // CheckAt's offset until its check has run
    std::function<bool()> m_fnCheck;
    std::function<bool(const TEST_PASS&, uint64_t)> m_fnFirstLoss;
    CMiBRateSeries m_readRates{Positions()};
    CMiBRateSeries m_writeRates{Positions()};
};

void CPassRunner::NarrowAlias() {
    uint64_t nAt = 0, nFound = 0, nDistance = 0;
    if (m_summary.verdict.bVanished || !m_judge.AliasSeen(nAt, nFound, nDistance))
        return;
    const uint32_t nSector = m_key.nSectorSize;
    AlignedBuffer one(nSector);
    constexpr uint64_t kMaxCopies = 64;
    for (uint64_t k = kMaxCopies; k >= 2; --k) {
        if (nDistance % k != 0 || (nDistance / k) % nSector != 0)
            continue;
        const uint64_t nStep = nDistance / k;
        if (!Io(false, nAt + nStep, one.data(), nSector).Complete(nSector))
            continue;
        STAMP_CHECK check = CheckStampedSector(m_key, nAt + nStep, one.data());
        const bool bSame = (check.eState == EStampState::Overwritten && check.nFoundOffset == nFound) ||
                           (check.eState == EStampState::Good && nAt + nStep == nFound);
        if (bSame) {
            m_judge.SetAliasDistance(nStep);
            return;
        }
    }
}

bool CPassRunner::Verify(const TEST_PASS& pass, const uint8_t* p, uint64_t nOffset, uint64_t nBytes) {
    const uint32_t nSector = m_key.nSectorSize;
    if (pass.bAddress) {
        size_t nWhole = nBytes / nSector * nSector;
        size_t nGood = CheckStamped(m_key, nOffset, p, nWhole, [&](uint64_t nAt, const STAMP_CHECK& check) {
            if (check.eState == EStampState::Overwritten)
                m_judge.Aliased(nAt, check.nFoundOffset);
            else
                m_judge.Add(nAt / nSector, 1, check.eState == EStampState::Changed ? SC_CHANGED : SC_LOST);
        });
        return nGood * nSector == nWhole;
    }
    if (BlockMatchesPattern(p, nBytes, pass.byPattern))
        return true;
    for (uint64_t nAt = 0; nAt < nBytes; nAt += nSector)
        if (!BlockMatchesPattern(p + nAt, std::min<uint64_t>(nSector, nBytes - nAt), pass.byPattern))
            m_judge.Add((nOffset + nAt) / nSector, 1, SC_MISMATCH);
    return false;
}

int CPassRunner::Transfer(const TEST_PASS& pass, uint8_t* pBuffer, uint64_t nOffset, uint64_t nBytes,
                          int& nErrno) {
    // A block device refuses to seek past its end (EINVAL); the same holds here.
    if (nOffset > m_job.hDevice->Size()) {
        nErrno = EINVAL;
        return ERR_SEEK;
    }
    if (pass.nAction == PASS_WRITE) {
        IoResult r = Io(true, nOffset, pBuffer, nBytes);
        nErrno = r.nErrno;
        return r.Complete(nBytes) ? -1 : static_cast<int>(ERR_WRITE);
    }
    IoResult r = Io(false, nOffset, pBuffer, nBytes);
    nErrno = r.nErrno;
    if (!r.Complete(nBytes))
        return ERR_READ;
    if (Comparing() && !Verify(pass, pBuffer, nOffset, nBytes)) {
        nErrno = 0;
        return ERR_VERIFY;
    }
    return -1;
}

bool CPassRunner::Gone(int nErrno) {
    if (!m_job.bProbeFailures)
        return false;
    const bool bAbsent = nErrno == ENXIO || nErrno == ENODEV || nErrno == ENOMEDIUM;
    if (!bAbsent && (nErrno != EIO || m_nFailuresInRow < kFailuresBeforePresenceCheck))
        return false;
    // Sectors that answered before: if they fail too, nothing on the card answers any more. The
    // last one may lie in a stretch that reads only sometimes, so the first one is asked as well.
    const uint32_t nSector = m_key.nSectorSize;
    AlignedBuffer one(nSector);
    for (uint64_t nAt : {m_nAnsweredOffset, m_nFirstAnsweredOffset}) {
        nAt = nAt / nSector * nSector;
        if (m_job.hDevice->Read(nAt, one.data(), nSector).Complete(nSector)) {
            m_nFailuresInRow = 0;
            return false;
        }
    }
    VERDICT& v = m_summary.verdict;
    v.bVanished = true;
    v.nVanishedSector = m_job.nCurrentSector;
    v.nVanishedAfterBytes = m_summary.nBytesWritten + m_summary.nBytesRead;
    return true;
}

bool CPassRunner::EndsAtFirstLoss(const TEST_PASS& pass, uint64_t nAt) {
    const uint32_t nSector = m_key.nSectorSize;
    if (m_bStoringChecked || pass.nAction != PASS_READ || m_job.bKeepData || !m_job.bProbeFailures ||
        !m_bWritePassWhole || nAt < nSector)
        return false;
    m_bStoringChecked = true;
    const uint64_t nSample = nAt / nSector * nSector - nSector;
    AlignedBuffer passData(nSector); // goes back where the sample went
    PassSectorData(pass, m_key, nSample, passData.data());
    const ESample eSample = WriteSample(*m_job.hDevice, STAMP_KEY{0, nSector}, nSample, passData.data());
    if (eSample == ESample::Kept)
        return m_fnFirstLoss && m_fnFirstLoss(pass, nAt);
    if (eSample == ESample::Failed)
        return false; // an I/O failure is the bad sectors' to tell
    m_judge.DropFrom(nAt / nSector);
    VERDICT& v = m_summary.verdict;
    v.bStoppedStoring = true;
    v.nStoppedStoringAfterBytes = m_nWrittenBeforeWritePass + nAt;
    return true;
}

bool CPassRunner::Locate(const TEST_PASS& pass, uint32_t nKind, int nErrno, uint8_t* p, uint64_t nOffset,
                         uint64_t nBytes) {
    const uint32_t nSector = m_key.nSectorSize;
    const uint64_t nFirst = nOffset / nSector;
    const uint64_t nCount = (nBytes + nSector - 1) / nSector;
    const bool bWrite = nKind == ERR_WRITE;
    if (!m_job.bProbeFailures || nCount == 1) {
        if (bWrite)
            m_judge.WriteFailed(nFirst, nCount);
        else
            m_judge.Add(nFirst, nCount, SC_READ_FAIL);
        return Gone(nErrno);
    }
    if (Gone(nErrno))
        return true;
    // Unreadable sectors are read one by one; write-failing ones written and read back.
    AlignedBuffer one(nSector);
    bool bFound = false;
    for (uint64_t i = 0; i < nCount; ++i) {
        const uint64_t nAt = nOffset + i * nSector;
        if (bWrite) {
            IoResult w = Io(true, nAt, p + i * nSector, nSector);
            if (!w.Complete(nSector)) {
                m_judge.WriteFailed(nAt / nSector, 1);
                bFound = true;
                if (Gone(w.nErrno))
                    return true;
                continue;
            }
        }
        switch (ReadOnceMore(pass, one.data(), nAt)) {
        case READ_FAILED:
            bFound = true;
            if (Gone(m_nLastReadErrno))
                return true;
            break;
        case READ_BAD:
            bFound = true;
            break;
        case READ_GOOD:
            break;
        }
    }
    if (!bFound) { // the failure did not come back sector by sector
        if (bWrite)
            m_judge.WriteFailed(nFirst, nCount);
        else // it failed, and then every sector read: unstable, never swallowed
            m_judge.Add(nFirst, nCount, SC_UNSTABLE);
    }
    return false;
}

std::vector<SLOW_REGION> CPassRunner::ConfirmedSlowRegions(const TEST_PASS* pWritten) {
    constexpr uint64_t kRetimeBytes = 8 * kMiB; // of each stretch, from its start
    constexpr size_t kMaxRetimed = 16;
    const uint32_t nSector = m_key.nSectorSize;
    BlockDevice& dev = *m_job.hDevice;
    CRunClock& clock = m_control.Clock();
    std::vector<SLOW_REGION> confirmed;
    size_t nRetimed = 0;
    for (const SLOW_REGION& r : FindSlowRegions(m_readRates.Rates(), m_writeRates.Rates())) {
        const uint64_t nStart = r.nFirstMiB * kMiB;
        const uint64_t nEnd = std::min((r.nLastMiB + 1) * kMiB, dev.Size() / nSector * nSector);
        const bool bBad = std::any_of(m_summary.verdict.BadRanges.begin(), m_summary.verdict.BadRanges.end(),
                                      [&](const BAD_RANGE& b) {
                                          return b.nFirstSector * nSector < nEnd &&
                                                 (b.nFirstSector + b.nSectorCount) * nSector > nStart;
                                      });
        if (bBad || nEnd <= nStart || (r.bWrite && (!pWritten || m_job.bKeepData)) || nRetimed == kMaxRetimed)
            continue;
        ++nRetimed;
        const uint64_t nBytes = std::min(nEnd - nStart, kRetimeBytes);
        const uint64_t nRequest =
            std::max<uint64_t>(nSector, std::min<uint64_t>(nBytes, kDiagRequestBytes) / nSector * nSector);
        AlignedBuffer buffer(nRequest);
        if (r.bWrite && !pWritten->bAddress)
            std::memset(buffer.data(), pWritten->byPattern, nRequest);
        double dSeconds = 0.0;
        bool bOk = true;
        for (uint64_t nAt = nStart; nAt < nStart + nBytes && bOk; nAt += nRequest) {
            const uint64_t nLen = std::min(nRequest, nStart + nBytes - nAt);
            if (r.bWrite && pWritten->bAddress)
                FillStamped(m_key, nAt, buffer.data(), nLen);
            const auto t0 = clock.Now();
            bOk = (r.bWrite ? dev.Write(nAt, buffer.data(), nLen) : dev.Read(nAt, buffer.data(), nLen))
                      .Complete(nLen);
            dSeconds += std::chrono::duration<double>(clock.Now() - t0).count();
        }
        const double dMedian = r.dRate * r.dFactor;
        const double dAgain = dSeconds > 0.0 ? double(nBytes) / double(kMiB) / dSeconds : 0.0;
        if (bOk && dSeconds > 0.0 && dAgain * kSlowFactor < dMedian)
            confirmed.push_back(r);
    }
    return confirmed;
}

CPassRunner::ReadOutcome CPassRunner::ReadOnceMore(const TEST_PASS& pass, uint8_t* pSector, uint64_t nAt) {
    const uint32_t nSector = m_key.nSectorSize;
    IoResult r = Io(false, nAt, pSector, nSector);
    bool bRetried = false;
    if (!r.Complete(nSector)) {
        // A read that fails once may be a weak cell that reads on the next try: tried once more,
        // and either way named.
        m_nLastReadErrno = r.nErrno;
        bRetried = true;
        r = Io(false, nAt, pSector, nSector);
        if (!r.Complete(nSector)) {
            m_nLastReadErrno = r.nErrno;
            m_judge.Add(nAt / nSector, 1, SC_READ_FAIL);
            return READ_FAILED;
        }
    }
    const bool bSame = !Comparing() || Verify(pass, pSector, nAt, nSector);
    if (bRetried) {
        if (bSame)
            m_judge.Add(nAt / nSector, 1, SC_UNSTABLE);
        return READ_BAD;
    }
    return bSame ? READ_GOOD : READ_BAD;
}

CPassRunner::BlockEnd CPassRunner::KeepChunk(const TEST_PASS& pass, uint8_t* p, uint64_t nOffset,
                                             uint64_t nBlocks, uint64_t nBlock,
                                             const std::function<void(uint64_t)>& fnAtBlock) {
    BlockDevice& dev = *m_job.hDevice;
    const uint32_t nSector = m_key.nSectorSize;
    const uint64_t nBytes = nBlocks * nBlock;
    const uint64_t nSectors = nBytes / nSector;
    auto Fatal = [&](const std::string& strWhy, int nErrno) {
        fnAtBlock(0);
        Report(ERR_WRITE, nErrno);
        m_summary.strKeepError = strWhy;
        return BLOCK_RUN_ENDED;
    };
    std::string strError;
    std::unique_ptr<CJournal> pJournal =
        CJournal::Create(m_job.strJournalPath, m_job.journalIdentity, m_key.nSalt, strError);
    if (!pJournal)
        return Fatal("The test stopped: no journal for the data it overwrites: " + strError, EIO);
    const uint64_t nWrittenBefore = m_summary.nBytesWritten;

    // The original, whole if it reads; otherwise sector by sector from where it failed. What
    // cannot be read is never written.
    std::vector<uint8_t> bad(nSectors, 0);
    bool bAnyBad = false;
    int nReadErrno = 0;
    JOURNAL_SAVE save = pJournal->Save(dev, nOffset, nBytes, false);
    if (save.nErrno && save.bDeviceFailed) {
        for (uint64_t s = (save.nFailedOffset - nOffset) / nSector; s < nSectors; ++s) {
            JOURNAL_SAVE one = pJournal->Save(dev, nOffset + s * nSector, nSector, false);
            if (one.nErrno && !one.bDeviceFailed) {
                save = one;
                break;
            }
            if (one.nErrno) {
                bad[s] = 1;
                bAnyBad = true;
                nReadErrno = one.nErrno;
                m_judge.Add(nOffset / nSector + s, 1, SC_READ_FAIL);
            }
        }
    }
    if ((save.nErrno && !save.bDeviceFailed) || pJournal->Flush() != 0)
        return Fatal("The test stopped: the journal " + m_job.strJournalPath + " could not be written.",
                     save.nErrno ? save.nErrno : errno);

    FillStamped(m_key, nOffset, p, nBytes);
    AlignedBuffer back(nBytes);
    bool bFast = false;
    if (!bAnyBad && Io(true, nOffset, p, nBytes).Complete(nBytes) &&
        Io(false, nOffset, back.data(), nBytes).Complete(nBytes))
        bFast = true;
    // Per block: the first kind of failure, reported once.
    std::vector<int> kinds(nBlocks, -1);
    std::vector<int> errnos(nBlocks, 0);
    const uint64_t nPerBlock = nBlock / nSector;
    bool bGone = false;
    if (bFast) {
        for (uint64_t b = 0; b < nBlocks; ++b)
            if (!Verify(pass, back.data() + b * nBlock, nOffset + b * nBlock, nBlock))
                kinds[b] = ERR_VERIFY;
    } else {
        for (uint64_t s = 0; s < nSectors && !bGone; ++s) {
            const uint64_t b = s / nPerBlock;
            const uint64_t nAt = nOffset + s * nSector;
            auto Mark = [&](int nKind, int nErrno) {
                if (kinds[b] < 0) {
                    kinds[b] = nKind;
                    errnos[b] = nErrno;
                }
            };
            if (bad[s]) {
                Mark(ERR_READ, nReadErrno);
                continue;
            }
            IoResult w = Io(true, nAt, p + s * nSector, nSector);
            if (!w.Complete(nSector)) {
                m_judge.WriteFailed(nAt / nSector, 1);
                Mark(ERR_WRITE, w.nErrno);
                bGone = Gone(w.nErrno);
                continue;
            }
            IoResult r = Io(false, nAt, back.data() + s * nSector, nSector);
            if (!r.Complete(nSector)) {
                m_judge.Add(nAt / nSector, 1, SC_READ_FAIL);
                Mark(ERR_READ, r.nErrno);
                bGone = Gone(r.nErrno);
                continue;
            }
            if (!Verify(pass, back.data() + s * nSector, nAt, nSector))
                Mark(ERR_VERIFY, 0);
        }
    }

    // The first chunk that reads back other data: a card that stopped storing hands back what it
    // held. The sector before the chunk read back right with the previous chunk; saved in this
    // chunk's journal, it takes a stamp (with the journal's salt, so a put-back can still prove
    // the disk) and is read back: a card that still stores keeps it.
    bool bStoppedStoring = false;
    if (!m_bStoringChecked && !bGone && nOffset >= nSector && m_job.bProbeFailures &&
        std::find(kinds.begin(), kinds.end(), int(ERR_VERIFY)) != kinds.end()) {
        m_bStoringChecked = true;
        const uint64_t nSample = nOffset - nSector;
        bStoppedStoring = pJournal->Save(dev, nSample, nSector).nErrno == 0 &&
                          WriteSample(dev, m_key, nSample, nullptr) == ESample::Dropped;
    }

    // The original goes back (and is read back) before anything else happens.
    JOURNAL_RESTORE restore = pJournal->Restore(dev);
    if (bStoppedStoring) {
        // What the chunk read back is the card's older data, not bad sectors: one error, the card's.
        m_judge.DropFrom(nOffset / nSector);
        m_summary.verdict.bStoppedStoring = true;
        m_summary.verdict.nStoppedStoringAfterBytes = nWrittenBefore;
        fnAtBlock(0);
        Report(ERR_VERIFY, 0);
        kinds.assign(nBlocks, -1);
    }
    bool bEnds = false;
    for (uint64_t b = 0; b < nBlocks && !bEnds; ++b) {
        if (kinds[b] < 0)
            continue;
        fnAtBlock(b);
        bEnds = Report(static_cast<uint32_t>(kinds[b]), errnos[b]);
    }
    if (!restore.bOk) {
        m_summary.verdict.bPutBackFailed = true;
        AddPutBackGaps(m_summary.verdict, restore);
        m_summary.strKeepError = "The original data of sectors " + std::to_string(nOffset / nSector) + "-" +
                                 std::to_string((nOffset + nBytes) / nSector - 1) +
                                 " could not be put back (" + restore.strError +
                                 "); it stays in the journal " + m_job.strJournalPath + ".";
        // Sectors that did not read back are in the verdict; an I/O failure of the put-back
        // itself is an error of its own.
        if (!bGone && restore.gaps.empty()) {
            fnAtBlock(0);
            Report(ERR_WRITE, EIO);
        }
        return bGone ? BLOCK_VANISHED : BLOCK_RUN_ENDED;
    }
    if (bGone)
        return BLOCK_VANISHED;
    if (bEnds || bStoppedStoring)
        return BLOCK_RUN_ENDED;
    for (int k : kinds)
        if (k < 0)
            return BLOCK_GOOD;
    return BLOCK_FAILED;
}

CPassRunner::BlockEnd CPassRunner::DoBlock(const TEST_PASS& pass, uint8_t* p, uint64_t nOffset,
                                           uint64_t nBytes) {
    int nErrno = 0;
    int nKind = Transfer(pass, p, nOffset, nBytes, nErrno);
    if (nKind < 0)
        return BLOCK_GOOD;
    if (nKind == ERR_VERIFY && EndsAtFirstLoss(pass, nOffset)) {
        Report(ERR_VERIFY, 0);
        return BLOCK_RUN_ENDED;
    }
    const bool bEnds = Report(static_cast<uint32_t>(nKind), nErrno);
    if ((nKind == ERR_READ || nKind == ERR_WRITE) &&
        Locate(pass, static_cast<uint32_t>(nKind), nErrno, p, nOffset, nBytes))
        return BLOCK_VANISHED;
    if (bEnds)
        FollowBadRange(pass, nOffset, nOffset + nBytes);
    if (m_summary.verdict.bVanished)
        return BLOCK_VANISHED;
    return bEnds ? BLOCK_RUN_ENDED : BLOCK_FAILED;
}

void CPassRunner::FollowBadRange(const TEST_PASS& pass, uint64_t nBlockStart, uint64_t nFrom) {
    if (!m_job.bProbeFailures || m_job.bKeepData)
        return;
    const uint32_t nSector = m_key.nSectorSize;
    const uint64_t nEnd = std::min(nBlockStart + kFollowBadBytes, m_job.hDevice->Size() / nSector * nSector);
    AlignedBuffer one(nSector);
    for (uint64_t nAt = nFrom; nAt < nEnd; nAt += nSector) {
        if (pass.nAction == PASS_WRITE) {
            if (pass.bAddress)
                FillStamped(m_key, nAt, one.data(), nSector);
            else
                std::memset(one.data(), pass.byPattern, nSector);
            IoResult w = Io(true, nAt, one.data(), nSector);
            if (w.Complete(nSector))
                return;
            m_judge.WriteFailed(nAt / nSector, 1);
            if (Gone(w.nErrno))
                return;
            continue;
        }
        const ReadOutcome e = ReadOnceMore(pass, one.data(), nAt);
        if (e == READ_GOOD || (e == READ_FAILED && Gone(m_nLastReadErrno)))
            return;
    }
}

uint64_t CPassRunner::RequestBlocks(uint64_t k, uint64_t nEnd, uint64_t nBlock) const {
    if (m_job.nRequestBytes == 0)
        return 1;
    const uint64_t nGrid = std::max(nBlock, m_job.nRequestBytes);
    // Blocks per 4 KiB-aligned step: tracks of 63 sectors meet a 4 KiB boundary every 8 tracks.
    // A block size that meets it only far apart is left unaligned.
    uint64_t nStep = 4096 / std::gcd<uint64_t>(nBlock, 4096);
    if (nStep * nBlock > nGrid / 4)
        nStep = 1;
    uint64_t nTarget = (k * nBlock / nGrid + 1) * nGrid;
    uint64_t e = nTarget / nBlock / nStep * nStep;
    while (e <= k) {
        nTarget += nGrid;
        e = nTarget / nBlock / nStep * nStep;
    }
    return std::min(e, nEnd) - k;
}

PassEnd CPassRunner::Run(const TEST_PASS& pass, uint32_t c, uint32_t j, uint64_t iStart) {
    const DISK_SIZE_INFO& si = m_job.SizeInfo;
    const bool bQuick = m_job.pOptions->bQuickTest == 1;
    const uint32_t nPasses = m_job.nPassCount;
    const uint32_t nCycles = m_job.nCycles;
    const uint64_t nStep = 100 / nPasses;
    if (si.BytesPerSector == 0 || (bQuick && si.BytesPerTrack < si.BytesPerSector))
        return PASS_DONE; // no block size: nothing can be transferred
    const uint64_t nSpt = si.BytesPerTrack / si.BytesPerSector;
    const uint64_t nBlock = bQuick ? uint64_t(si.BytesPerTrack) : si.BytesPerSector;
    const bool bWrite = pass.nAction == PASS_WRITE;

    // Blocks [nFirst, nFirst + nBlocks); a medium smaller than one block has none, only a tail.
    uint64_t nFirst = 0, nBlocks = 0, nTail = 0;
    if (pass.nFirstSector == 0 && pass.nLastSector == 0) {
        nBlocks = bQuick ? si.TotalTracks : si.TotalSectors;
        if (bQuick) {
            uint64_t nAll = si.TotalSectors * si.BytesPerSector;
            uint64_t nWhole = si.TotalTracks * si.BytesPerTrack;
            nTail = nAll > nWhole ? nAll - nWhole : 0;
        }
    } else if (pass.nLastSector >= pass.nFirstSector) {
        nFirst = bQuick ? pass.nFirstSector / nSpt : pass.nFirstSector;
        uint64_t nLast = bQuick ? pass.nLastSector / nSpt : pass.nLastSector;
        nBlocks = nLast - nFirst + 1;
    }

    // Requests of whole blocks, each up to the next multiple of the request size on the medium
    // and ending on a 4 KiB boundary where the block size allows: aligned transfers are the ones
    // a device (or the page cache behind a loop device) takes without splitting or copying, and
    // requests that end close to whole MiB positions keep the per-MiB rates sharp. A request
    // that fails is redone block by block, so the blocks reported are those of the classic
    // worker.
    const bool bKeep = bWrite && m_job.bKeepData;
    const uint64_t nMaxBlocks = m_job.nRequestBytes ? std::max(m_job.nRequestBytes, nBlock) / nBlock + 9 : 1;
    // Two buffers when requests are large: while the device moves one, the other is filled with
    // the next request's data or checked after its read, so the device never waits for us. Only
    // one transfer is at the device at a time, so the rates stay the card's.
    const bool bAhead = m_job.nRequestBytes != 0 && !bKeep;
    AlignedBuffer buffers[2] = {AlignedBuffer(nMaxBlocks * nBlock),
                                AlignedBuffer(bAhead ? nMaxBlocks * nBlock : 0)};
    if (bWrite && !pass.bAddress)
        for (AlignedBuffer& b : buffers)
            if (!b.empty())
                std::memset(b.data(), pass.byPattern, b.size());
    std::optional<CTransferQueue> queue;
    if (bAhead)
        queue.emplace(*m_job.hDevice, m_control);

    const uint64_t nSpan = nBlocks > 0 ? nBlocks - 1 : 0;
    const uint64_t nDeviceSize = m_job.hDevice->Size();
    iStart = std::min(iStart > nFirst ? iStart - nFirst : 0, nBlocks);
    m_job.nCurrentSector = bQuick ? (nFirst + iStart) * nSpt : nFirst + iStart;
    if (bWrite) {
        m_nWrittenBeforeWritePass = m_summary.nBytesWritten;
        m_bWritePassWhole = iStart == 0 && nFirst == 0;
    }
    uint64_t nSinceCheckpoint = 0;
    CRunClock::Clock::time_point tLastCheckpoint = m_control.Clock().Now();
    // After blocks [0, i) of the pass are done.
    auto Done = [&](uint64_t i, uint64_t nBytes) {
        nSinceCheckpoint += nBytes;
        if (m_job.nCheckpointBytes && nSinceCheckpoint >= m_job.nCheckpointBytes &&
            m_control.Clock().Now() - tLastCheckpoint >= m_job.tCheckpointEvery) {
            nSinceCheckpoint = 0;
            tLastCheckpoint = m_control.Clock().Now();
            Checkpoint(c, j, nFirst + i, bQuick ? (nFirst + i) * nSpt : nFirst + i);
        }
    };
    auto Progress = [&](uint64_t i) {
        const uint64_t k = nFirst + i;
        const uint64_t nSector = bQuick ? k * nSpt : k;
        RUN_PROGRESS& progress = m_control.Progress();
        progress.nPosition = nSector;
        m_job.nCurrentSector = nSector;
        uint64_t nCur = (nSpan == 0 ? nStep : nStep * i / nSpan) + nStep * j;
        progress.nPercent = static_cast<int>(nCur);
        progress.nTotalPercent = static_cast<int>(uint64_t(c) * 100 / nCycles + nCur / nCycles);
    };

    // Requests prepared and (where they go whole) handed to the queue, the one in hand first.
    struct REQUEST {
        uint64_t i = 0, n = 0; // blocks [i, i + n) of the pass
        uint8_t* p = nullptr;
        bool bQueued = false; // false: it goes block by block
        bool bCollected = false;
        CTransferQueue::DONE done;
    };
    std::deque<REQUEST> ahead;
    auto Offset = [&](uint64_t i) { return nBlock * (nFirst + i); };
    auto Prepare = [&](uint64_t i, uint8_t* p) {
        REQUEST r;
        r.i = i;
        r.n = RequestBlocks(nFirst + i, nFirst + nBlocks, nBlock);
        r.p = p;
        const uint64_t nBytes = r.n * nBlock;
        if (bWrite && pass.bAddress)
            FillStamped(m_key, Offset(i), p, nBytes);
        r.bQueued = queue && r.n > 1 && Offset(i) + nBytes <= nDeviceSize;
        if (r.bQueued)
            queue->Submit(bWrite, Offset(i), p, nBytes);
        ahead.push_back(r);
    };
    // The request after the last one prepared, while the device is busy with what is queued; not
    // past the offset of a pending CheckAt, which must find nothing further handed in.
    auto LookAhead = [&] {
        if (!queue || ahead.size() != 1 || !ahead.front().bQueued || m_control.StopRequested())
            return;
        const uint64_t i = ahead.front().i + ahead.front().n;
        if (i >= nBlocks || Offset(i) >= m_nCheckAt)
            return;
        Prepare(i, ahead.front().p == buffers[0].data() ? buffers[1].data() : buffers[0].data());
    };
    // Waits for everything queued: the device is then the caller's. The results are kept for
    // when their requests are in hand.
    auto Drain = [&] {
        for (REQUEST& r : ahead)
            if (r.bQueued && !r.bCollected) {
                r.done = queue->Collect();
                r.bCollected = true;
            }
    };
    // Before the pass ends: what was looked ahead counts as moved, and nothing stays queued.
    auto Finish = [&](PassEnd e) {
        Drain();
        for (const REQUEST& r : ahead)
            if (r.bQueued && !r.done.bSkipped)
                Account(bWrite, Offset(r.i), r.n * nBlock, r.done.result, r.done.dSeconds);
        ahead.clear();
        return e;
    };
    auto StopAt = [&](uint64_t i) {
        Finish(PASS_STOP_SEEN);
        Checkpoint(c, j, nFirst + i, bQuick ? (nFirst + i) * nSpt : nFirst + i);
        return PASS_STOP_SEEN;
    };
    // After a request up to nDoneTo: CheckAt's check once the pass got there.
    auto CheckDue = [&](uint64_t nDoneTo) {
        if (nDoneTo < m_nCheckAt)
            return true;
        m_nCheckAt = UINT64_MAX;
        Drain();
        return m_fnCheck();
    };

    for (uint64_t i = iStart; i < nBlocks;) {
        Progress(i);
        m_control.Gate().WaitWhilePaused();
        if (bKeep) {
            const uint64_t n = RequestBlocks(nFirst + i, nFirst + nBlocks, nBlock);
            const uint64_t nBytes = n * nBlock;
            BlockEnd e = KeepChunk(pass, buffers[0].data(), Offset(i), n, nBlock,
                                   [&](uint64_t b) { Progress(i + b); });
            if (e == BLOCK_RUN_ENDED)
                return PASS_RUN_ENDED;
            if (e == BLOCK_VANISHED)
                return PASS_VANISHED;
            i += n;
            Done(i, nBytes);
            if (e == BLOCK_GOOD && m_control.StopRequested())
                return StopAt(i);
            continue;
        }
        if (ahead.empty())
            Prepare(i, buffers[0].data());
        LookAhead();
        REQUEST cur = ahead.front();
        ahead.pop_front();
        const uint64_t n = cur.n;
        const uint64_t nBytes = n * nBlock;
        const uint64_t nOffset = Offset(i);
        uint8_t* const p = cur.p;
        int nRequestErrno = 0; // of a read request that failed, before it is redone block by block
        if (cur.bQueued) {
            if (!cur.bCollected)
                cur.done = queue->Collect();
            if (cur.done.bSkipped) // the stop came before this request began
                return StopAt(i);
            const IoResult& r = cur.done.result;
            Account(bWrite, nOffset, nBytes, r, cur.done.dSeconds);
            if (!r.Complete(nBytes) && !bWrite)
                nRequestErrno = r.nErrno ? r.nErrno : EIO;
            if (r.Complete(nBytes)) {
                bool bAnyGood = bWrite || !Comparing();
                if (!bWrite && Comparing()) {
                    for (uint64_t b = 0; b < n; ++b) {
                        if (Verify(pass, p + b * nBlock, nOffset + b * nBlock, nBlock)) {
                            bAnyGood = true;
                            continue;
                        }
                        Drain(); // what follows may use the device
                        Progress(i + b);
                        if (EndsAtFirstLoss(pass, nOffset + b * nBlock)) {
                            Report(ERR_VERIFY, 0);
                            return Finish(PASS_RUN_ENDED);
                        }
                        if (Report(ERR_VERIFY, 0)) {
                            const uint64_t nAt = nOffset + b * nBlock;
                            FollowBadRange(pass, nAt, nAt + nBlock);
                            return Finish(PASS_RUN_ENDED);
                        }
                    }
                }
                i += n;
                Done(i, nBytes);
                if (!CheckDue(nOffset + nBytes))
                    return Finish(PASS_INTERRUPTED);
                // A request handed in before the stop is handled first (it may have moved its
                // data, and the position saved must lie past it); none is handed in after it.
                if (bAnyGood && m_control.StopRequested() && ahead.empty())
                    return StopAt(i);
                continue;
            }
        }
        // Block by block, as the classic worker moves them, with the device to ourselves.
        Drain();
        bool bAllGood = true;
        for (uint64_t b = 0; b < n; ++b) {
            if (b > 0) {
                Progress(i + b);
                m_control.Gate().WaitWhilePaused();
            }
            switch (DoBlock(pass, p + b * nBlock, nOffset + b * nBlock, nBlock)) {
            case BLOCK_GOOD:
                if (m_control.StopRequested())
                    return StopAt(i + b + 1);
                break;
            case BLOCK_FAILED:
                bAllGood = false;
                break; // a failed block does not look at the stop request
            case BLOCK_RUN_ENDED:
                return Finish(PASS_RUN_ENDED);
            case BLOCK_VANISHED:
                return Finish(PASS_VANISHED);
            }
        }
        if (nRequestErrno && bAllGood) {
            // The request failed and then every block of it read: a weak spot somewhere in it
            // that reads only sometimes. Unstable, and an error, never swallowed.
            m_judge.Add(nOffset / si.BytesPerSector, nBytes / si.BytesPerSector, SC_UNSTABLE);
            Progress(i);
            if (Report(ERR_READ, nRequestErrno))
                return Finish(PASS_RUN_ENDED);
        }
        i += n;
        Done(i, nBytes);
        if (!CheckDue(nOffset + nBytes))
            return Finish(PASS_INTERRUPTED);
    }

    // The sectors behind the last whole track, in transfers of at most one block. Errors here
    // carry the sector number of the last whole track.
    const uint64_t nOffset = Offset(nBlocks);
    uint8_t* const p = buffers[0].data();
    if (nBlocks > 0 && nTail > 0)
        Progress(nBlocks - 1); // where the classic worker stands after its last whole track
    m_control.Progress().nPosition = m_job.nCurrentSector;
    for (uint64_t nDone = 0; nDone < nTail;) {
        uint64_t nBytes = std::min(nTail - nDone, nBlock);
        m_control.Gate().WaitWhilePaused();
        if (bWrite && pass.bAddress)
            FillStamped(m_key, nOffset + nDone, p, nBytes);
        BlockEnd e = bKeep ? KeepChunk(pass, p, nOffset + nDone, 1, nBytes, [](uint64_t) {})
                           : DoBlock(pass, p, nOffset + nDone, nBytes);
        nDone += nBytes;
        if (e == BLOCK_RUN_ENDED)
            return PASS_RUN_ENDED;
        if (e == BLOCK_VANISHED)
            return PASS_VANISHED;
        if (e == BLOCK_FAILED)
            break;
    }
    return PASS_DONE;
}

// The capacity check a test that erases the card gets almost for free. Stamped blocks spread
// over the card past kAt are written first; the write pass then writes the start of
// the card, more than any write cache holds, and the blocks are read back before the pass
// reaches them. On a wraparound card some block's cell lies in what the pass wrote (the blocks
// lie closer together than that stretch), so the pass's data comes back there; a limbo card
// loses them; a sample written over what the pass wrote tells a card that stopped storing.
// Anything short of every block intact calls in the full capacity probe.
class CSpreadCheck {
  public:
    // The offset the pass must have written up to before the blocks are read.
    static constexpr uint64_t kAt = 136 * kMiB;
    static bool Fits(uint64_t nSize) { return nSize >= kAt + kGap + 64 * kMiB; }

    CSpreadCheck(BlockDevice& dev, uint32_t nSector) : m_dev(dev), m_key{MakeStampSalt(), nSector} {
        // Block count: spaced at most half the cache-defeat stretch apart (a wraparound's first
        // alias then lies well inside what the pass wrote), at least 8; at most 16 MiB in all,
        // down to one sector a block on the largest cards. Each block is a request of its own,
        // the check's whole cost on fast media.
        const uint64_t nDefeat = PROBE_PARAMS().nCacheDefeatBytes;
        const uint64_t nFrom = kAt + kGap, nSize = dev.Size() / nSector * nSector;
        const uint64_t nCount = std::max<uint64_t>(8, (2 * (nSize - nFrom) + nDefeat - 1) / nDefeat);
        const uint64_t nBlock = std::max<uint64_t>(
            nSector, std::min<uint64_t>(256 << 10, (16 * kMiB) / nCount) / nSector * nSector);
        const uint64_t nStep = (nSize - nFrom - nBlock) / (nCount - 1) / nSector * nSector;
        for (uint64_t i = 0; i < nCount; ++i)
            m_blocks.push_back(i + 1 < nCount ? nFrom + i * nStep : nSize - nBlock);
        m_nBlock = nBlock;
    }
    // Highest first, as the probe does; false on an I/O failure. No flush: the pass's writes are
    // what pushes the blocks out of any cache, and a flush can cost a second on a disk that has
    // just taken a lot of writes.
    bool WriteBlocks(uint64_t& nWritten) {
        AlignedBuffer buffer(m_nBlock);
        for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it) {
            FillStamped(m_key, *it, buffer.data(), m_nBlock);
            if (!m_dev.Write(*it, buffer.data(), m_nBlock).Complete(m_nBlock))
                return false;
            nWritten += m_nBlock;
        }
        return true;
    }
    // After the pass wrote [0, kAt): true when every block reads back intact.
    bool BlocksIntact(uint64_t& nRead) {
        AlignedBuffer buffer(m_nBlock);
        for (uint64_t nAt : m_blocks) {
            if (!m_dev.Read(nAt, buffer.data(), m_nBlock).Complete(m_nBlock))
                return false;
            nRead += m_nBlock;
            if (FindFirstNonIntact(m_key, nAt, buffer.data(), m_nBlock) * m_key.nSectorSize != m_nBlock)
                return false;
        }
        return true;
    }

  private:
    // Past kAt the pass may have written part of a request before the check runs.
    static constexpr uint64_t kGap = 8 * kMiB;
    BlockDevice& m_dev;
    STAMP_KEY m_key;
    std::vector<uint64_t> m_blocks;
    uint64_t m_nBlock = 0;
};

} // namespace

DiagOutcome DiagThreadProc(TEST_JOB& job, CDiagReceiver& receiver, CRunControl& control) {
    RUN_PROGRESS& progress = control.Progress();
    progress.nPercent = 0;
    progress.nTotalPercent = 0;
    uint64_t nErrors = 0;
    const uint32_t nPasses = std::min(job.nPassCount, kMaxPasses);
    const DISK_SIZE_INFO& si = job.SizeInfo;
    // The claimed extent, given back at the end (KeepBelowRealEnd narrows it). Only these two
    // fields change: others (the sector size) are read by the front ends while the run goes on.
    const uint64_t nClaimedSectors = si.TotalSectors, nClaimedTracks = si.TotalTracks;
    DIAG_SUMMARY summary;
    summary.verdict.nClaimedBytes = si.TotalSectors * si.BytesPerSector;
    summary.verdict.nSectorSize = si.BytesPerSector ? si.BytesPerSector : 512;
    bool bReads = false, bCompares = job.bKeepData;
    for (uint32_t j = 0; j < nPasses; ++j) {
        summary.bAddress = summary.bAddress || job.Passes[j].bAddress;
        bReads = bReads || job.Passes[j].nAction == PASS_READ;
    }
    bCompares = bCompares || (bReads && job.pOptions->bVerify == 1 && job.pOptions->bReadOnly == 0);
    summary.verdict.eChecked = bCompares ? VERDICT::EChecked::ReadBack
                               : bReads  ? VERDICT::EChecked::ReadOnly
                                         : VERDICT::EChecked::WriteOnly;
    STAMP_KEY key;
    key.nSalt = job.nStampSalt ? job.nStampSalt : (summary.bAddress ? MakeStampSalt() : 1);
    key.nSectorSize = summary.verdict.nSectorSize;
    // What the stopped part of a continued run found stays in its verdict.
    for (const BAD_RANGE& r : job.startAt.BadRanges)
        summary.verdict.AddBadSectors(r.nFirstSector, r.nSectorCount, r.eKind);
    CJudge judge(summary, si.TotalSectors, summary.verdict.nSectorSize);
    CPassRunner runner(job, receiver, control, nErrors, judge, summary, key);
    // Stamps written over the whole card and all read back in one run (a run that puts each
    // chunk back at once cannot see one address land on another) measure the capacity.
    bool bAddressWrite = false;
    for (uint32_t j = 0; j < nPasses; ++j)
        bAddressWrite = bAddressWrite || (job.Passes[j].nAction == PASS_WRITE && job.Passes[j].bAddress);
    // The capacity probe's verdict, when it ran: the surface test's own (ADDRESS) judgement of
    // fake capacity comes first, the probe's fills in where the pattern cannot tell.
    std::optional<VERDICT> probed;
    auto End = [&](DiagOutcome e) {
        job.SizeInfo.TotalSectors = nClaimedSectors;
        job.SizeInfo.TotalTracks = nClaimedTracks;
        summary.verdict.bIncomplete = e != DIAG_FINISHED;
        VERDICT& v = summary.verdict;
        if (probed && probed->IsFake() && !v.IsFake()) {
            v.eFake = probed->eFake;
            v.nRealBytes = probed->nRealBytes;
            v.nAliasedToSector = probed->nAliasedToSector;
            v.bRealSizeOpen = probed->bRealSizeOpen;
        }
        if (probed && probed->bCapacityChecked)
            v.bCapacityChecked = true;
        if (v.IsFake()) {
            // Sectors past the real size do not exist: they are the fake capacity, not bad ranges.
            std::vector<BAD_RANGE> real;
            for (const BAD_RANGE& r : v.BadRanges)
                if (r.nFirstSector * v.nSectorSize < v.nRealBytes)
                    real.push_back(r);
            v.BadRanges.swap(real);
        }
        if (v.BadRanges.empty() && !v.IsFake() && !v.bVanished && !v.bDamaged && !v.bStoppedStoring)
            v.nOtherErrors = std::max(v.nOtherErrors, nErrors);
        // Timed again only after a run that went its whole way: a stopped or vanished run names
        // none it could not confirm.
        const TEST_PASS* pWritten = nullptr;
        for (uint32_t j = 0; j < nPasses; ++j)
            if (job.Passes[j].nAction == PASS_WRITE)
                pWritten = &job.Passes[j];
        if (e == DIAG_FINISHED || e == DIAG_ENDED_BY_ERRORS)
            summary.SlowRegions = runner.ConfirmedSlowRegions(pWritten);
        if (e == DIAG_FINISHED && job.fnCheckpoint)
            job.fnCheckpoint(DIAG_POSITION{job.nCycles, 0, 0, 0, true, {}, {}});
        receiver.OnDiagSummary(summary);
        if (e == DIAG_FINISHED)
            receiver.OnDiagFinished();
        else if (e == DIAG_ABORTED)
            receiver.OnDiagAborted();
        return e;
    };
    const DIAG_POSITION& at = job.startAt;
    // The capacity probe before the passes (or after a spread check that found something): its
    // verdict goes into the run's; a value when it ends the run.
    using Ending = std::optional<DiagOutcome>;
    // strPassJournal: a journal for the data of the pass the probe runs in the middle of.
    auto FullProbe = [&](const std::string& strPassJournal = {}) -> Ending {
        std::unique_ptr<CJournal> pJournal;
        if (job.bKeepData || !strPassJournal.empty()) {
            std::string strError;
            pJournal = CJournal::Create(job.bKeepData ? job.strJournalPath : strPassJournal,
                                        job.journalIdentity, 0, strError);
            if (!pJournal) {
                summary.strKeepError =
                    (job.bKeepData ? "The test did not start: no journal for the capacity check: "
                                   : "The test stopped: no journal for the capacity check: ") +
                    strError;
                summary.verdict.nOtherErrors = 1;
                return Ending(DIAG_ENDED_BY_ERRORS);
            }
        }
        // The run's progress says what it does; the probe's own percentages are not the run's.
        progress.nAction = kProbeChecking;
        CRunControl probeControl(control);
        PROBE_RESULT r = RunCapacityProbe(*job.hDevice, probeControl, pJournal.get());
        progress.nAction = 0;
        summary.nBytesWritten += r.nBytesWritten;
        summary.nBytesRead += r.nBytesRead;
        summary.nCapacityCheckBytesRead += r.nBytesRead;
        probed = r.verdict;
        if (r.verdict.bVanished) {
            summary.verdict.bVanished = true;
            summary.verdict.nVanishedSector = r.verdict.nVanishedSector;
            summary.verdict.nVanishedAfterBytes = r.verdict.nVanishedAfterBytes;
        }
        if (r.verdict.bStoppedStoring) {
            summary.verdict.bStoppedStoring = true;
            summary.verdict.nStoppedStoringAfterBytes = r.verdict.nStoppedStoringAfterBytes;
        }
        if (r.bJournal && !r.restore.bOk) {
            // The surface test does not go on: what the check found is all there is. Only the
            // user's data is a put-back that failed; the pass's own is just not all back.
            for (const BAD_RANGE& b : r.verdict.BadRanges)
                summary.verdict.AddBadSectors(b.nFirstSector, b.nSectorCount, b.eKind);
            if (!job.bKeepData)
                return Ending(summary.verdict.bVanished ? DIAG_VANISHED : DIAG_ENDED_BY_ERRORS);
            summary.verdict.bPutBackFailed = true;
            summary.strKeepError = "The data the capacity check overwrote could not all be put back (" +
                                   r.restore.strError + "); it stays in the journal " + job.strJournalPath +
                                   ".";
            return Ending(summary.verdict.bVanished ? DIAG_VANISHED : DIAG_ENDED_BY_ERRORS);
        }
        if (r.verdict.bVanished)
            return Ending(DIAG_VANISHED);
        if (r.verdict.bStoppedStoring)
            // Every pass after this would only find the card's older data: nothing more to learn.
            return Ending(DIAG_ENDED_BY_ERRORS);
        if (r.bStopped) {
            // Stopped before the surface test began: a continued run starts from the beginning.
            if (job.fnCheckpoint)
                job.fnCheckpoint(DIAG_POSITION{});
            return Ending(DIAG_ABORTED);
        }
        return std::nullopt;
    };
    // Once the capacity check has shown where a fake card's storage ends, the passes cover only
    // what lies below it: writing past it moves bytes the card does not keep (hours on a large
    // fake), and reading them back would only tell, block by block and as errors, what the
    // verdict already says. The passes still test every sector the card really has.
    auto KeepBelowRealEnd = [&] {
        if (!probed || !probed->IsFake() || si.BytesPerSector == 0)
            return;
        const uint64_t nSectors = probed->nRealBytes / si.BytesPerSector;
        if (nSectors == 0 || nSectors >= job.SizeInfo.TotalSectors)
            return;
        job.SizeInfo.TotalSectors = nSectors;
        job.SizeInfo.TotalTracks = si.BytesPerTrack ? nSectors * si.BytesPerSector / si.BytesPerTrack : 0;
        judge.DropFrom(nSectors);
    };
    // What the capacity check established holds for the rest of the run, and for a run that
    // continues this one.
    auto UseCapacityFinding = [&] {
        if (!probed || !probed->bCapacityChecked)
            return;
        runner.SetCapacityFound({true, probed->eFake, probed->nRealBytes, probed->nAliasedToSector});
        KeepBelowRealEnd();
    };
    const bool bCheckAtStart = job.bCheckCapacity && at.nCycle == 0 && at.nPass == 0 && at.nBlock == 0;
    if (!bCheckAtStart && at.capacity.bChecked) {
        VERDICT v;
        v.bCapacityChecked = true;
        v.eFake = at.capacity.eFake;
        v.nRealBytes = at.capacity.nRealBytes;
        v.nAliasedToSector = at.capacity.nAliasedToSector;
        probed = v;
        UseCapacityFinding();
    }
    // A test that erases the card checks its capacity during its first write pass.
    const TEST_PASS* pFirst = nPasses ? &job.Passes[0] : nullptr;
    std::optional<CSpreadCheck> spread;
    uint64_t nSpreadWritten = 0;
    if (bCheckAtStart && !job.bKeepData && pFirst && pFirst->nAction == PASS_WRITE &&
        pFirst->nFirstSector == 0 && pFirst->nLastSector == 0 && CSpreadCheck::Fits(job.hDevice->Size())) {
        progress.nAction = kProbeChecking;
        spread.emplace(*job.hDevice, key.nSectorSize);
        if (!spread->WriteBlocks(nSpreadWritten))
            spread.reset(); // the probe tells what failed
        summary.nBytesWritten += nSpreadWritten;
        progress.nAction = 0;
    }
    if (bCheckAtStart && !spread) {
        if (Ending e = FullProbe())
            return End(*e);
        UseCapacityFinding();
    }
    // What a capacity check inside a pass ended the run with, when it did.
    Ending checkEnd;
    // The check at a read pass's first loss found a fake card's real end there: that pass is
    // done, every sector below the end read back, and the passes after it keep below the end.
    bool bPassAtRealEnd = false;
    // The spread check passed, but a cache that keeps only writes past the real end can hold
    // every one of its blocks there. By the read pass the write pass has written past the end far
    // more than such a cache holds: a card that lost the data at the first changed block and
    // further on looks short of its claim, and the probe (with its cache defeat, and a journal so
    // the pass's data comes back) tells. True when it ended the run.
    auto ShortOfClaim = [&](const TEST_PASS& pass, uint64_t nAt) {
        const uint32_t nSector = key.nSectorSize;
        const uint64_t nSize = job.hDevice->Size() / nSector * nSector;
        AlignedBuffer data(nSector), back(nSector);
        bool bSampled = false;
        for (uint64_t nAhead = kMiB; nAhead <= 8 * kMiB && nAt / nSector * nSector + nAhead < nSize;
             nAhead *= 2) {
            const uint64_t nSample = nAt / nSector * nSector + nAhead;
            PassSectorData(pass, key, nSample, data.data());
            if (job.hDevice->Read(nSample, back.data(), nSector).Complete(nSector) &&
                std::memcmp(back.data(), data.data(), nSector) == 0)
                return false; // a stretch of bad sectors, not the end of the card's storage
            bSampled = true;
        }
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        std::string strDir = ((ec ? std::filesystem::path("/tmp") : tmp) / "vornik-pass-XXXXXX").string();
        if (!bSampled || !::mkdtemp(strDir.data()))
            return false;
        const int nAction = progress.nAction;
        checkEnd = FullProbe(strDir + "/journal");
        progress.nAction = nAction;
        std::filesystem::remove_all(strDir, ec);
        if (checkEnd)
            return true;
        if (!probed->IsFake())
            return false;
        UseCapacityFinding();
        bPassAtRealEnd = true;
        return true;
    };
    if (spread) {
        runner.CheckAt(CSpreadCheck::kAt, [&] {
            const int nAction = progress.nAction;
            progress.nAction = kProbeChecking;
            uint64_t nRead = 0;
            const bool bIntact = spread->BlocksIntact(nRead);
            summary.nBytesRead += nRead;
            summary.nCapacityCheckBytesRead += nRead;
            const uint32_t nSector = key.nSectorSize;
            AlignedBuffer data(nSector), one(nSector);
            PassSectorData(*pFirst, key, CSpreadCheck::kAt - nSector, data.data());
            // The last sector the pass wrote takes a sample, then the pass's data again.
            const ESample eSample = bIntact ? WriteSample(*job.hDevice, STAMP_KEY{0, nSector},
                                                          CSpreadCheck::kAt - nSector, data.data())
                                            : ESample::Failed;
            progress.nAction = nAction;
            if (eSample == ESample::Kept) {
                VERDICT v;
                v.bCapacityChecked = true;
                probed = v;
                UseCapacityFinding();
                runner.OnFirstLoss(
                    [&](const TEST_PASS& pass, uint64_t nAt) { return ShortOfClaim(pass, nAt); });
                return true;
            }
            if (eSample == ESample::Failed)
                return false; // the probe finds out what is wrong; the pass then starts again
            // The card took the sample without keeping it: find where it stopped keeping the
            // pass's data, which it wrote from sector 0 on.
            uint64_t nLo = 0, nHi = CSpreadCheck::kAt / nSector - 1; // [nLo, nHi): the first sector lost
            while (nLo < nHi) {
                const uint64_t nMid = nLo + (nHi - nLo) / 2;
                PassSectorData(*pFirst, key, nMid * nSector, data.data());
                const bool bHeld = job.hDevice->Read(nMid * nSector, one.data(), nSector).Complete(nSector) &&
                                   std::memcmp(one.data(), data.data(), nSector) == 0;
                if (bHeld)
                    nLo = nMid + 1;
                else
                    nHi = nMid;
            }
            summary.verdict.bStoppedStoring = true;
            summary.verdict.nStoppedStoringAfterBytes = nSpreadWritten + nLo * nSector;
            checkEnd = DIAG_ENDED_BY_ERRORS;
            return false;
        });
    }
    for (uint32_t c = at.nCycle; c < job.nCycles; ++c) {
        for (uint32_t j = c == at.nCycle ? at.nPass : 0; j < nPasses; ++j) {
            progress.nTotalPercent = static_cast<int>(uint64_t(c) * 100 / job.nCycles);
            progress.nPercent = static_cast<int>(uint64_t(j) * 100 / nPasses);
            const TEST_PASS& pass = job.Passes[j];
            if (pass.nAction != PASS_READ && pass.nAction != PASS_WRITE) {
                progress.nAction = 0;
                continue;
            }
            progress.nAction = pass.nAction;
            // A pass that keeps the data compares as it goes: its verdict is a read pass's.
            const bool bRead = pass.nAction == PASS_READ || job.bKeepData;
            if (bRead)
                judge.BeginReadPass();
            const bool bResumed = c == at.nCycle && j == at.nPass;
            PassEnd eEnd = runner.Run(pass, c, j, bResumed ? at.nBlock : 0);
            while (eEnd == PASS_INTERRUPTED) {
                // The spread check found something: a card that stopped storing ends the run,
                // anything else is for the probe, whose writes the pass then covers again.
                if (checkEnd)
                    return End(*checkEnd);
                if (Ending e = FullProbe())
                    return End(*e);
                UseCapacityFinding();
                eEnd = runner.Run(pass, c, j, 0);
            }
            if (eEnd == PASS_RUN_ENDED && bPassAtRealEnd) {
                bPassAtRealEnd = false;
                eEnd = PASS_DONE;
            }
            if (bRead && pass.bAddress && eEnd != PASS_DONE)
                runner.NarrowAlias();
            const bool bWhole = eEnd == PASS_DONE && pass.nFirstSector == 0 && pass.nLastSector == 0;
            if (bRead)
                judge.EndReadPass(bWhole, pass.bAddress);
            if (bWhole && pass.nAction == PASS_READ && pass.bAddress && bAddressWrite && !job.bKeepData)
                summary.verdict.bCapacityChecked = true;
            switch (eEnd) {
            case PASS_DONE:
                break;
            case PASS_STOP_SEEN:
                return End(DIAG_ABORTED);
            case PASS_RUN_ENDED:
                return End(checkEnd.value_or(DIAG_ENDED_BY_ERRORS));
            case PASS_VANISHED:
                return End(DIAG_VANISHED);
            case PASS_INTERRUPTED:
                break; // handled above
            }
        }
        if (c + 1 < job.nCycles)
            control.Clock().SleepFor(kDiagCyclePause);
    }
    return End(DIAG_FINISHED);
}

bool ErrorEndsRun(const TEST_OPTIONS& options, uint64_t nErrorCount) {
    return options.bStopAtError == 1 || nErrorCount > options.nErrLimit;
}

void AddStartPasses(TEST_JOB& job, const TEST_OPTIONS& options, uint8_t byPattern, bool bAddress) {
    if (options.bReadOnly == 0 && job.nPassCount < kMaxPasses)
        job.Passes[job.nPassCount++] = TEST_PASS{PASS_WRITE, byPattern, 0, 0, bAddress};
    if (options.bWriteOnly == 0 && job.nPassCount < kMaxPasses)
        job.Passes[job.nPassCount++] = TEST_PASS{PASS_READ, byPattern, 0, 0, bAddress};
}

void AddQuickTestPasses(TEST_JOB& job) {
    job.nPassCount = 4;
    job.Passes[0] = TEST_PASS{PASS_WRITE, 0xFF, 0, 0};
    job.Passes[1] = TEST_PASS{PASS_READ, 0xFF, 0, 0};
    job.Passes[2] = TEST_PASS{PASS_WRITE, 0x00, 0, 0};
    job.Passes[3] = TEST_PASS{PASS_READ, 0x00, 0, 0};
}

bool ApplyAddressableSize(DISK_SIZE_INFO& info, uint64_t nLength) {
    if (nLength == 0 || info.BytesPerSector == 0)
        return false;
    info.TotalSectors = nLength / info.BytesPerSector;
    info.TotalTracks = info.BytesPerTrack ? nLength / info.BytesPerTrack : 0;
    return true;
}

std::string FormatAddressableSizeText(uint64_t nLength) {
    char sz[128];
    std::snprintf(sz, sizeof sz, "Addressable size is:%" PRIu64 " bytes,%0.1fMB.", nLength,
                  double(nLength) / double(kMiB));
    return sz;
}

std::string FormatDiagErrorText(const TEST_ERROR& error) {
    std::string strWhy;
    if (error.nKind == ERR_VERIFY)
        strWhy = "The data read back differs from the test pattern.";
    else if (error.dwError == 0)
        strWhy = error.nKind == ERR_WRITE ? "The device wrote fewer bytes than asked."
                                          : "The device returned fewer bytes than asked.";
    else
        strWhy = GetSystemErrorText(static_cast<int>(error.dwError));
    // The system text ends with a line break; inside the parentheses it would put ")" on a line
    // of its own and cut the text off in a one-line log row.
    while (!strWhy.empty() && (strWhy.back() == '\n' || strWhy.back() == '\r'))
        strWhy.pop_back();
    char sz[64];
    std::snprintf(sz, sizeof sz, "Error sector: %" PRIu64 " (", error.nSector);
    return sz + strWhy + ")\n";
}

namespace {

std::string CountText(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " error" : " errors");
}

const char* const kContactTail = ", if you encounter any further problems, please contact your flash card "
                                 "manufacturer, and/or your camera service center.";

} // namespace

std::string DiagFinishedLogText(uint64_t nErrors) {
    return nErrors == 0 ? "Test finished." : "Test finished with " + CountText(nErrors) + " found.";
}

std::string DiagFinishedBoxText(uint64_t nErrors, bool bVerdictFaults) {
    if (nErrors == 0 && bVerdictFaults)
        return std::string("Test completed") + kContactTail;
    return (nErrors == 0 ? std::string("Test completed with no errors found")
                         : "Test completed with " + CountText(nErrors) + " found") +
           kContactTail;
}

std::string DiagAbortedLogText(uint64_t nErrors) {
    return nErrors == 0 ? "Test aborted by user." : "Test aborted by user, " + CountText(nErrors) + " found.";
}

std::string DiagAbortedBoxText(uint64_t nErrors, bool bVerdictFaults) {
    if (nErrors == 0 && bVerdictFaults)
        return std::string("Test aborted by user") + kContactTail;
    return (nErrors == 0 ? std::string("Test aborted by user with no errors found")
                         : "Test aborted by user with " + CountText(nErrors) + " found") +
           kContactTail;
}
