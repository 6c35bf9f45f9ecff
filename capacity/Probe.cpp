#include "capacity/Probe.h"

#include "capacity/Stamp.h"
#include "device/TooSmall.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr uint64_t kChunk = 4 * kMiB;
constexpr int kMaxRounds = 16;
// First-round samples every half defeat region from there on: a wraparound at any size below the
// last of them shows at the first sample past it.
constexpr uint64_t kCloseSamples = 64;
// Wraparound sizes tried in one round (lowest first).
constexpr size_t kMaxCandidates = 64;
// Divisors of an alias looked at for them: more would mean a real size below a few sectors.
constexpr uint64_t kMaxDivisors = 1u << 20;

// A run of consecutive sectors that read back alike in one round. For overwritten sectors the
// found offsets continue with the sectors (a whole region folded onto another).
struct OBS_RUN {
    uint64_t nStart;
    uint64_t nEnd;
    EStampState eState;
    uint64_t nFound; // offset whose stamp came back at nStart
};

std::string Mib(uint64_t n) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f MiB", double(n) / double(kMiB));
    return sz;
}

struct SPAN {
    uint64_t nStart;
    uint64_t nEnd;
};

// What one round writes and reads. The writes go out in this order: the blocks, highest first
// (less what lies below nLowBytes), the filler, then [0, nLowBytes), highest first, so each cell
// there ends up holding the stamp of its lowest address. Then the blocks and the re-reads are read
// back in random order.
struct ROUND {
    std::vector<SPAN> blocks;
    std::vector<SPAN> reread; // only read: the first round's samples, once a filler has gone out
    // Single sectors only read, never written (nor saved, nor put back): one that holds another
    // offset's stamp shares that offset's cell; any other content says only that it does not.
    std::vector<uint64_t> probes;
    SPAN filler{0, 0};
    uint64_t nLowBytes = 0;
    bool bCandidates = false; // the blocks straddle wraparound sizes
    // The filler goes out from its top down, so that a cache of writes past the real end keeps
    // its lowest part, just past that end, and what lies above comes back lost.
    bool bFillerFromTop = false;
    // Only read, after the filler: blocks of earlier rounds that read back right before any
    // filler had gone out (a cache may have served them).
    std::vector<SPAN> recheck;
};

class CProbeRun {
  public:
    CProbeRun(BlockDevice& dev, CRunControl& control, CJournal* pJournal, const PROBE_PARAMS& params,
              CProbeReceiver* pReceiver)
        : m_dev(dev), m_control(control), m_pJournal(pJournal), m_params(params), m_pReceiver(pReceiver),
          m_buf(size_t(kChunk)) {}

    PROBE_RESULT Run();

  private:
    bool Stopped();
    void Note(const std::string& s) {
        if (m_pReceiver)
            m_pReceiver->OnProbeNote(s);
    }
    void Progress(EProbeAction e, uint64_t nOffset) {
        m_control.Progress().nAction = e;
        m_control.Progress().nPosition = nOffset;
    }
    bool IoFailed(int nErrno, uint64_t nOffset);
    bool WritePinpoint(uint64_t nOffset, uint64_t nBytes);
    bool SaveRound(const std::vector<SPAN>& out, std::vector<SPAN>& writable);
    bool SavePinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<SPAN>& saved);
    bool JournalFailed(int nErr);
    bool CheckSpan(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    bool CheckProbe(uint64_t nAt, bool bAfterFiller, std::vector<OBS_RUN>& obs);
    bool ReadPinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    void Observe(uint64_t nOffset, const uint8_t* p, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    void AddObs(std::vector<OBS_RUN>& obs, uint64_t nSector, EStampState e, uint64_t nFound);
    std::vector<SPAN> Blocks(std::vector<uint64_t> starts, uint64_t nEnd) const;
    std::vector<SPAN> PlanSamples() const;
    std::vector<uint64_t> PlanGrid(const std::vector<SPAN>& blocks) const;
    std::vector<SPAN> PlanBlocks(uint64_t nLo, uint64_t nHi) const;
    std::vector<SPAN> PlanCandidates(uint64_t nHi);
    bool AgreesWithGoodReads(uint64_t nReal) const;
    bool RunRound(const ROUND& round, std::vector<OBS_RUN>& obs);
    uint64_t LostFrom(const std::vector<OBS_RUN>& obs) const;
    bool StillStores(const std::vector<OBS_RUN>& obs);
    // After a put-back that left sectors unlike their saved bytes: whether the card still keeps
    // what is written, asked of a sector that went back right (its data goes back after).
    bool PutBackKept();
    uint64_t FirstDroppedWrite(const std::vector<OBS_RUN>& obs);
    bool BlockErrorLimitReached(uint64_t nSector, int nErrno);

    BlockDevice& m_dev;
    CRunControl& m_control;
    CJournal* m_pJournal;
    PROBE_PARAMS m_params;
    CProbeReceiver* m_pReceiver;
    AlignedBuffer m_buf;
    STAMP_KEY m_key;
    uint64_t m_nSize = 0;
    uint64_t m_nSector = 512;
    uint64_t m_nDefeat = 0;
    uint64_t m_nFillerStart = UINT64_MAX; // the filler past the boundary begins here, once written
    uint64_t m_nBlock = 0;
    uint32_t m_nBlocksPerRound = 0;
    std::set<uint64_t> m_writeFailed; // sector numbers whose stamps never reached the card
    // This round's writes in the order they went out, each with the run's bytes written before it.
    struct WRITE_MARK {
        uint64_t nStart;
        uint64_t nEnd;
        uint64_t nWrittenBefore;
    };
    std::vector<WRITE_MARK> m_writes;
    // The samples that read back right once a filler had pushed out any cache: no write after
    // them reached their cells, which rules out every wraparound size that would have sent one.
    std::vector<SPAN> m_goodAfterFiller;
    // The lowest alias seen: the fake offset and the offset whose stamp came back there (their
    // difference is a multiple of the real size), and how far up its divisors have been tried.
    bool m_bProof = false;
    uint64_t m_nProofFake = 0;
    uint64_t m_nProofFound = 0;
    uint64_t m_nTriedUpTo = 0;
    std::vector<uint64_t> m_candidates; // the sizes the latest candidate blocks straddle
    uint64_t m_nSizeFloor = 0;          // a wraparound size is above this (a sample below it read right)
    bool m_bHaveGoodRead = false;
    uint64_t m_nGoodReadOffset = 0; // a sector that read fine: re-read to tell a vanished card
    // Without a sector known to answer, every failure of a card that dropped off would be
    // halved down to single sectors, and the run would call the card damaged.
    void NoteGoodRead(uint64_t nOffset) {
        if (!m_bHaveGoodRead) {
            m_bHaveGoodRead = true;
            m_nGoodReadOffset = nOffset;
        }
    }
    int m_nErrorBlocks = 0; // blocks of this round with I/O errors
    int m_nErrorBlockLimit = 0;
    bool m_bBlockHadError = false;
    bool m_bAbort = false;
    PROBE_RESULT m_r;
};

bool CProbeRun::Stopped() {
    if (m_r.bStopped || m_control.PauseThenCheckStop()) {
        m_r.bStopped = true;
        m_r.verdict.bIncomplete = true;
        return true;
    }
    return false;
}

// After an I/O error: tells a gone card from a bad sector. True when the run must end.
bool CProbeRun::IoFailed(int nErrno, uint64_t nOffset) {
    bool bGone = nErrno == ENXIO || nErrno == ENODEV || nErrno == ENOMEDIUM;
    if (!bGone && m_bHaveGoodRead) {
        AlignedBuffer one{size_t(m_nSector)};
        bGone = !m_dev.Read(m_nGoodReadOffset, one.data(), m_nSector).Complete(m_nSector);
    }
    if (bGone) {
        m_r.verdict.bVanished = true;
        m_r.verdict.nVanishedSector = nOffset / m_nSector;
        m_r.verdict.nVanishedAfterBytes = m_r.nBytesWritten + m_r.nBytesRead;
        m_bAbort = true;
    }
    return m_bAbort;
}

bool CProbeRun::BlockErrorLimitReached(uint64_t nSector, int nErrno) {
    if (!m_bBlockHadError) {
        m_bBlockHadError = true;
        ++m_nErrorBlocks;
    }
    if (m_nErrorBlocks > m_nErrorBlockLimit && !m_r.verdict.bDamaged) {
        m_r.verdict.bDamaged = true;
        m_r.verdict.nDamagedSector = nSector;
        m_r.verdict.nDamagedErrno = nErrno;
        m_bAbort = true;
    }
    return m_bAbort;
}

// Halves a failed write down to the sectors that refuse it; the rest is written.
bool CProbeRun::WritePinpoint(uint64_t nOffset, uint64_t nBytes) {
    FillStamped(m_key, nOffset, m_buf.data(), size_t(nBytes));
    IoResult io = m_dev.Write(nOffset, m_buf.data(), nBytes);
    m_r.nBytesWritten += io.nDone;
    if (io.Complete(nBytes))
        return true;
    int nErr = io.nErrno ? io.nErrno : EIO;
    if (IoFailed(nErr, nOffset))
        return false;
    if (nBytes == m_nSector) {
        m_r.verdict.AddBadSectors(nOffset / m_nSector, 1, BAD_RANGE::WriteFailing);
        m_writeFailed.insert(nOffset / m_nSector);
        return !BlockErrorLimitReached(nOffset / m_nSector, nErr);
    }
    uint64_t nHalf = (nBytes / m_nSector / 2) * m_nSector;
    return WritePinpoint(nOffset, nHalf) && WritePinpoint(nOffset + nHalf, nBytes - nHalf);
}

// Saves a span in the journal; sectors that cannot be read are recorded and left out of `saved`
// (they are never written: their data could not be put back).

bool CProbeRun::SavePinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<SPAN>& saved) {
    JOURNAL_SAVE s = m_pJournal->Save(m_dev, nOffset, nBytes, false);
    if (s.nErrno && !s.bDeviceFailed) {
        m_r.strError =
            "the journal " + m_pJournal->Path() + " could not be written: " + std::strerror(s.nErrno);
        m_bAbort = true;
        return false;
    }
    if (s.nErrno == 0) {
        if (!saved.empty() && saved.back().nEnd == nOffset)
            saved.back().nEnd += nBytes;
        else
            saved.push_back({nOffset, nOffset + nBytes});
        return true;
    }
    if (nBytes == m_nSector) {
        m_r.verdict.AddBadSectors(nOffset / m_nSector, 1, BAD_RANGE::Unreadable);
        return !BlockErrorLimitReached(nOffset / m_nSector, s.nErrno);
    }
    uint64_t nHalf = (nBytes / m_nSector / 2) * m_nSector;
    return SavePinpoint(nOffset, nHalf, saved) && SavePinpoint(nOffset + nHalf, nBytes - nHalf, saved);
}

bool CProbeRun::JournalFailed(int nErr) {
    m_r.strError = "the journal " + m_pJournal->Path() + " could not be written: " + std::strerror(nErr);
    m_bAbort = true;
    return false;
}

// Saves everything a round is about to overwrite, in one batch with one sync at the end: the
// round's writes wait for it. Sectors that cannot be read are recorded and left out of `writable`
// (they are never written: their data could not be put back). The spans keep the order of `out`.
bool CProbeRun::SaveRound(const std::vector<SPAN>& out, std::vector<SPAN>& writable) {
    if (!m_pJournal) {
        writable = out;
        return true;
    }
    for (const SPAN& s : out) {
        m_bBlockHadError = false;
        for (uint64_t nAt = s.nStart; nAt < s.nEnd; nAt += kChunk) {
            if (Stopped())
                return false;
            Progress(kProbeSaving, nAt);
            const uint64_t nLen = std::min(kChunk, s.nEnd - nAt);
            JOURNAL_SAVE r = m_pJournal->Save(m_dev, nAt, nLen, false);
            if (r.nErrno == 0) {
                writable.push_back({nAt, nAt + nLen});
                NoteGoodRead(nAt);
                continue;
            }
            if (!r.bDeviceFailed)
                return JournalFailed(r.nErrno);
            if (IoFailed(r.nErrno, r.nFailedOffset))
                return false;
            // Halve down to the unreadable sectors, saving the rest.
            std::vector<SPAN> saved;
            if (!SavePinpoint(nAt, nLen, saved))
                return false;
            writable.insert(writable.end(), saved.begin(), saved.end());
        }
    }
    if (int nErr = m_pJournal->Flush())
        return JournalFailed(nErr);
    return true;
}

// Blocks at the given starts (whole sectors, within the card, below nEnd); a block that would
// overlap the one before starts where that one ends.
std::vector<SPAN> CProbeRun::Blocks(std::vector<uint64_t> starts, uint64_t nEnd) const {
    std::sort(starts.begin(), starts.end());
    std::vector<SPAN> blocks;
    for (uint64_t n : starts) {
        n = n / m_nSector * m_nSector;
        if (!blocks.empty() && n < blocks.back().nEnd)
            n = blocks.back().nEnd;
        if (n < nEnd)
            blocks.push_back({n, std::min(nEnd, n + m_nBlock)});
    }
    return blocks;
}

std::vector<SPAN> CProbeRun::PlanSamples() const {
    std::vector<uint64_t> starts;
    const uint64_t nTop = m_nSize > m_nBlock ? m_nSize - m_nBlock : 0;
    const uint64_t nEven = std::max<uint32_t>(2, m_params.nSamples);
    for (uint64_t i = 0; i < nEven; ++i)
        starts.push_back(nTop / (nEven - 1) * i);
    starts.push_back(nTop);
    const uint64_t nStep = std::max(m_nSector, m_nDefeat / 2);
    for (uint64_t i = 1; i <= kCloseSamples && nStep * i < m_nSize; ++i)
        starts.push_back(nStep * i);
    // The end of the defeat region: a sample that reads right there bounds a wraparound from below.
    if (m_nDefeat > m_nBlock)
        starts.push_back(m_nDefeat - m_nBlock);
    for (uint64_t a = 1; a <= 15; a += 2)
        for (uint64_t p = m_nSector; p <= m_nSize / a; p *= 2)
            if (a * p >= m_nDefeat && a * p < m_nSize)
                starts.push_back(std::min(a * p, nTop));
    return Blocks(starts, m_nSize);
}

// One sector at every multiple of the defeat region D over the whole card, so that no wraparound
// size escapes. For a real size R <= D every sample past R has its cell in [0, R), inside the
// region. For R > D the first multiple k*D at or past R lies less than D past it, and
// k*D < R + D < 2R, so its cell is k*D - R, below D: the region, written after everything else of
// the round, leaves the stamp of k*D - R there, and reading k*D hands it back, which names R
// itself. (When the card ends before k*D, the top block's cell lies below D the same way.) The
// evenly spread samples alone miss an R that falls just past one of them, where the next one's
// cell lies above the region. These sectors are only read: a stamp of another offset proves the
// shared cell by itself, so each costs one read, where a written one would cost a save, a
// write, a read and a put-back (on a 2 TiB claim, 16,384 of them, scattered, each a request of
// its own and, on a card, a slow one).
std::vector<uint64_t> CProbeRun::PlanGrid(const std::vector<SPAN>& blocks) const {
    std::vector<uint64_t> grid;
    size_t iBlock = 0;
    for (uint64_t nAt = m_nDefeat; nAt < m_nSize; nAt += m_nDefeat) {
        while (iBlock < blocks.size() && blocks[iBlock].nEnd <= nAt)
            ++iBlock;
        if (iBlock == blocks.size() || blocks[iBlock].nStart > nAt)
            grid.push_back(nAt);
    }
    return grid;
}

// Blocks evenly spread over [nLo, nHi), the last one ending at nHi; a span the blocks can cover
// whole is covered whole.
std::vector<SPAN> CProbeRun::PlanBlocks(uint64_t nLo, uint64_t nHi) const {
    std::vector<SPAN> blocks;
    const uint64_t nSpan = nHi - nLo;
    if (nSpan <= uint64_t(m_nBlocksPerRound) * m_nBlock) {
        for (uint64_t n = nLo; n < nHi; n += m_nBlock)
            blocks.push_back({n, std::min(nHi, n + m_nBlock)});
        return blocks;
    }
    std::vector<uint64_t> starts;
    const uint64_t nCount = m_nBlocksPerRound;
    for (uint64_t i = 0; i + 1 < nCount; ++i)
        starts.push_back(nLo + (nSpan - m_nBlock) / (nCount - 1) * i);
    starts.push_back((nHi - m_nBlock) / m_nSector * m_nSector);
    return Blocks(starts, nHi);
}

// Whether a card that wraps at nReal could have read every sample in m_goodAfterFiller back
// right: one whose cell lies in the defeat region would have come back with the region's stamp.
bool CProbeRun::AgreesWithGoodReads(uint64_t nReal) const {
    for (const SPAN& g : m_goodAfterFiller) {
        if (g.nEnd <= nReal)
            continue;
        const uint64_t nFrom = std::max(g.nStart, nReal);
        const uint64_t nCell = nFrom % nReal;
        if (nCell < m_nDefeat || nCell + (g.nEnd - nFrom) > nReal)
            return false;
    }
    return true;
}

// Blocks across the next wraparound sizes the lowest alias allows (divisors of the fake offset
// minus the offset that came back, above m_nTriedUpTo, agreeing with every sample that read
// right), lowest first; empty when none is left.
std::vector<SPAN> CProbeRun::PlanCandidates(uint64_t nHi) {
    const uint64_t nDiff = m_nProofFake - m_nProofFound;
    const uint64_t nFloor = std::max({m_nSizeFloor, m_nTriedUpTo, m_nSector});
    std::vector<uint64_t> sizes;
    const uint64_t nMaxK = std::min(nDiff / nFloor, kMaxDivisors);
    for (uint64_t k = nMaxK; k >= 1 && sizes.size() < kMaxCandidates; --k) {
        if (nDiff % k)
            continue;
        const uint64_t n = nDiff / k;
        if (n % m_nSector == 0 && n > nFloor && n <= nHi && AgreesWithGoodReads(n))
            sizes.push_back(n);
    }
    m_candidates = sizes;
    if (sizes.empty())
        return {};
    m_nTriedUpTo = sizes.back();
    std::vector<uint64_t> starts;
    const uint64_t nHalf = m_nBlock / 2 / m_nSector * m_nSector;
    for (uint64_t n : sizes)
        starts.push_back(n > nHalf ? n - nHalf : 0);
    return Blocks(starts, std::min(m_nSize, m_nFillerStart));
}

bool CProbeRun::RunRound(const ROUND& round, std::vector<OBS_RUN>& obs) {
    m_nErrorBlocks = 0;
    m_nErrorBlockLimit = std::max<int>(
        8, int(round.blocks.size() + round.reread.size() + round.recheck.size() + round.probes.size()) / 4);
    m_writes.clear();
    // A round without a filler still finds the cells the last one took.
    if (round.filler.nEnd > round.filler.nStart)
        m_nFillerStart = round.filler.nStart;
    std::vector<SPAN> out;
    for (auto it = round.blocks.rbegin(); it != round.blocks.rend(); ++it)
        if (std::max(it->nStart, round.nLowBytes) < it->nEnd)
            out.push_back({std::max(it->nStart, round.nLowBytes), it->nEnd});
    // Some cards keep recent writes in a cache, also writes past their real end, and serve them
    // back: the blocks would read right. Writing more than that cache past the boundary, after the
    // blocks, pushes them out.
    if (round.filler.nEnd > round.filler.nStart && !round.bFillerFromTop)
        out.push_back(round.filler);
    for (uint64_t nEnd = round.filler.nEnd; round.bFillerFromTop && nEnd > round.filler.nStart;) {
        const uint64_t nStart = std::max(round.filler.nStart, nEnd > kChunk ? nEnd - kChunk : 0);
        out.push_back({nStart, nEnd});
        nEnd = nStart;
    }
    for (uint64_t nEnd = round.nLowBytes; nEnd > 0;) {
        const uint64_t nStart = nEnd > kChunk ? nEnd - kChunk : 0;
        out.push_back({nStart, nEnd});
        nEnd = nStart;
    }
    std::vector<SPAN> writable;
    if (!SaveRound(out, writable))
        return false;
    for (const SPAN& s : writable) {
        m_bBlockHadError = false;
        for (uint64_t nAt = s.nStart; nAt < s.nEnd; nAt += kChunk) {
            if (Stopped())
                return false;
            const uint64_t nLen = std::min(kChunk, s.nEnd - nAt);
            Progress(kProbeWriting, nAt);
            m_writes.push_back({nAt, nAt + nLen, m_r.nBytesWritten});
            if (!WritePinpoint(nAt, nLen))
                return false;
        }
    }
    if (int nErr = m_dev.Flush(); nErr && IoFailed(nErr, 0))
        return false;
    std::vector<SPAN> order = round.blocks;
    order.insert(order.end(), round.reread.begin(), round.reread.end());
    order.insert(order.end(), round.recheck.begin(), round.recheck.end());
    std::mt19937_64 rng(m_key.nSalt ^ uint64_t(m_r.nRounds));
    std::shuffle(order.begin(), order.end(), rng);
    for (const SPAN& b : order)
        if (!CheckSpan(b.nStart, b.nEnd - b.nStart, obs))
            return false;
    // A sector only read tells something only by handing back a stamp of this run. Once every
    // sample from some offset on came back without one, the card keeps nothing written there (an
    // address that wraps onto a cell that stores hands back a stamp: its own or the one written
    // over it), and the sectors past that offset are left unread: on a 2 TiB claim that is most
    // of the round's requests.
    const uint64_t nProbesEnd = round.reread.empty() ? LostFrom(obs) : UINT64_MAX;
    size_t nProbesRead = 0;
    for (uint64_t nAt : round.probes) {
        if (nAt >= nProbesEnd)
            break;
        if (!CheckProbe(nAt, !round.reread.empty(), obs))
            return false;
        ++nProbesRead;
    }
    if (nProbesRead < round.probes.size())
        Note(std::to_string(round.probes.size() - nProbesRead) + " of those sectors, from " +
             Mib(round.probes[nProbesRead]) + " on, left unread: every sample from " + Mib(nProbesEnd) +
             " on came back without its stamp");
    std::sort(obs.begin(), obs.end(), [](const OBS_RUN& a, const OBS_RUN& b) { return a.nStart < b.nStart; });
    return true;
}

// The lowest offset from which every sample that read came back lost (UINT64_MAX when none did).
uint64_t CProbeRun::LostFrom(const std::vector<OBS_RUN>& obs) const {
    uint64_t nOtherEnd = 0;
    for (const OBS_RUN& o : obs)
        if (o.eState != EStampState::Lost)
            nOtherEnd = std::max(nOtherEnd, o.nEnd);
    uint64_t nFrom = UINT64_MAX;
    for (const OBS_RUN& o : obs)
        if (o.eState == EStampState::Lost && o.nStart >= nOtherEnd)
            nFrom = std::min(nFrom, o.nStart);
    return nFrom;
}

void CProbeRun::AddObs(std::vector<OBS_RUN>& obs, uint64_t nSector, EStampState e, uint64_t nFound) {
    if (m_writeFailed.count(nSector / m_nSector))
        return; // its stamp never got there: says nothing about the card's size
    if (e == EStampState::Overwritten && nFound >= m_nFillerStart)
        return; // the filler past the boundary took the cell: says nothing either
    if (!obs.empty()) {
        OBS_RUN& b = obs.back();
        bool bJoin = b.nEnd == nSector && b.eState == e &&
                     (e != EStampState::Overwritten || b.nFound + (nSector - b.nStart) == nFound);
        if (bJoin) {
            b.nEnd += m_nSector;
            return;
        }
    }
    obs.push_back({nSector, nSector + m_nSector, e, nFound});
}

void CProbeRun::Observe(uint64_t nOffset, const uint8_t* p, uint64_t nBytes, std::vector<OBS_RUN>& obs) {
    uint64_t nAt = nOffset;
    auto goodUpTo = [&](uint64_t nEnd) {
        for (; nAt < nEnd; nAt += m_nSector)
            AddObs(obs, nAt, EStampState::Good, 0);
    };
    CheckStamped(m_key, nOffset, p, size_t(nBytes), [&](uint64_t nSectorOffset, const STAMP_CHECK& c) {
        goodUpTo(nSectorOffset);
        if (c.eState == EStampState::Changed)
            m_r.verdict.AddBadSectors(nSectorOffset / m_nSector, 1, BAD_RANGE::Mismatching);
        AddObs(obs, nSectorOffset, c.eState, c.nFoundOffset);
        nAt = nSectorOffset + m_nSector;
    });
    goodUpTo(nOffset + nBytes);
}

bool CProbeRun::ReadPinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs) {
    IoResult io = m_dev.Read(nOffset, m_buf.data(), nBytes);
    m_r.nBytesRead += io.nDone;
    if (io.Complete(nBytes)) {
        NoteGoodRead(nOffset);
        Observe(nOffset, m_buf.data(), nBytes, obs);
        return true;
    }
    int nErr = io.nErrno ? io.nErrno : EIO;
    if (IoFailed(nErr, nOffset))
        return false;
    if (nBytes == m_nSector) {
        m_r.verdict.AddBadSectors(nOffset / m_nSector, 1, BAD_RANGE::Unreadable);
        return !BlockErrorLimitReached(nOffset / m_nSector, nErr);
    }
    uint64_t nHalf = (nBytes / m_nSector / 2) * m_nSector;
    return ReadPinpoint(nOffset, nHalf, obs) && ReadPinpoint(nOffset + nHalf, nBytes - nHalf, obs);
}

// Reads a sector that was not written this run. Only another offset's stamp there is evidence
// (the two share a cell); after a filler, a sector without one joins the samples that read right
// for what it rules out (a wraparound that would have sent the region's stamp there).
bool CProbeRun::CheckProbe(uint64_t nAt, bool bAfterFiller, std::vector<OBS_RUN>& obs) {
    if (Stopped())
        return false;
    Progress(kProbeReading, nAt);
    m_bBlockHadError = false;
    IoResult io = m_dev.Read(nAt, m_buf.data(), m_nSector);
    m_r.nBytesRead += io.nDone;
    if (!io.Complete(m_nSector)) {
        const int nErr = io.nErrno ? io.nErrno : EIO;
        if (IoFailed(nErr, nAt))
            return false;
        m_r.verdict.AddBadSectors(nAt / m_nSector, 1, BAD_RANGE::Unreadable);
        return !BlockErrorLimitReached(nAt / m_nSector, nErr);
    }
    NoteGoodRead(nAt);
    const STAMP_CHECK c = CheckStampedSector(m_key, nAt, m_buf.data());
    if (c.eState == EStampState::Overwritten) {
        if (c.nFoundOffset < m_nFillerStart)
            AddObs(obs, nAt, EStampState::Overwritten, c.nFoundOffset);
    } else if (bAfterFiller) {
        m_goodAfterFiller.push_back({nAt, nAt + m_nSector});
    }
    return true;
}

bool CProbeRun::CheckSpan(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs) {
    for (uint64_t nAt = nOffset; nAt < nOffset + nBytes; nAt += kChunk) {
        if (Stopped())
            return false;
        Progress(kProbeReading, nAt);
        m_bBlockHadError = false;
        if (!ReadPinpoint(nAt, std::min(kChunk, nOffset + nBytes - nAt), obs))
            return false;
    }
    return true;
}

// A card that stopped storing writes (worn out, gone read-only without a word) acknowledges them
// and hands back what it held before: from the first write it dropped on, the run's stamps go
// missing, which reads like limbo or a stretch of bad sectors. A fresh sample over a block that
// has just read back right tells them apart: a card that still stores keeps it.
bool CProbeRun::StillStores(const std::vector<OBS_RUN>& obs) {
    uint64_t nAt = 0, nLen = m_nSector; // sector 0 when nothing read back right
    for (auto it = obs.rbegin(); it != obs.rend(); ++it)
        if (it->eState == EStampState::Good) {
            nAt = it->nStart;
            nLen = std::min<uint64_t>(it->nEnd - it->nStart, 64 * 1024) / m_nSector * m_nSector;
            break;
        }
    // Another offset's stamps carry this run's salt, so a later put-back still proves the disk;
    // no sector of the card has that offset.
    const uint64_t nOther = nAt + m_nSize;
    FillStamped(m_key, nOther, m_buf.data(), size_t(nLen));
    IoResult w = m_dev.Write(nAt, m_buf.data(), nLen);
    m_r.nBytesWritten += w.nDone;
    if (!w.Complete(nLen) || m_dev.Flush() != 0)
        return true; // a failing write or flush is a bad sector or a gone card: judged elsewhere
    IoResult r = m_dev.Read(nAt, m_buf.data(), nLen);
    m_r.nBytesRead += r.nDone;
    if (!r.Complete(nLen))
        return true;
    STAMP_CHECK c = CheckStampedSector(m_key, nAt, m_buf.data());
    const bool bStores = c.eState == EStampState::Overwritten && c.nFoundOffset == nOther;
    // Its own stamps go back, so that a later round can read the block again.
    FillStamped(m_key, nAt, m_buf.data(), size_t(nLen));
    m_r.nBytesWritten += m_dev.Write(nAt, m_buf.data(), nLen).nDone;
    return bStores;
}

bool CProbeRun::PutBackKept() {
    const uint64_t nAt = m_r.restore.nReadBackOffset;
    if (nAt == UINT64_MAX)
        return true; // nothing to ask: the gaps stay bad sectors, as they read
    AlignedBuffer original{size_t(m_nSector)};
    if (!m_dev.Read(nAt, original.data(), m_nSector).Complete(m_nSector))
        return true;
    return WriteSample(m_dev, STAMP_KEY{0, uint32_t(m_nSector)}, nAt, original.data()) != ESample::Dropped;
}

// How many bytes the run had written when the first write the card dropped went out.
uint64_t CProbeRun::FirstDroppedWrite(const std::vector<OBS_RUN>& obs) {
    // The first write a lost sample shows dropped. Samples lie megabytes apart, and so would the
    // answer: the card kept the writes before some point and none after, so halving over the
    // round's writes up to there, one sector read a step, finds that point to the sector.
    size_t iDropped = m_writes.size();
    uint64_t nDroppedAt = 0;
    for (size_t i = 0; i < m_writes.size() && iDropped == m_writes.size(); ++i)
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Lost && o.nEnd > m_writes[i].nStart && o.nStart < m_writes[i].nEnd) {
                iDropped = i;
                nDroppedAt = std::max(o.nStart, m_writes[i].nStart);
                break;
            }
    if (iDropped == m_writes.size())
        return m_r.nBytesWritten;
    // Sectors of the writes in the order they went out, counted before each write.
    std::vector<uint64_t> before(iDropped + 1, 0);
    for (size_t i = 0; i < iDropped; ++i)
        before[i + 1] = before[i] + (m_writes[i].nEnd - m_writes[i].nStart) / m_nSector;
    auto offsetOf = [&](uint64_t nPos, size_t& i) {
        i = size_t(std::upper_bound(before.begin(), before.end(), nPos) - before.begin()) - 1;
        return m_writes[i].nStart + (nPos - before[i]) * m_nSector;
    };
    AlignedBuffer one{size_t(m_nSector)};
    uint64_t nKeptBelow = 0,
             nDropped = before[iDropped] + (nDroppedAt - m_writes[iDropped].nStart) / m_nSector;
    while (nKeptBelow < nDropped) {
        const uint64_t nMid = nKeptBelow + (nDropped - nKeptBelow) / 2;
        size_t i = 0;
        const uint64_t nAt = offsetOf(nMid, i);
        IoResult r = m_dev.Read(nAt, one.data(), m_nSector);
        m_r.nBytesRead += r.nDone;
        if (r.Complete(m_nSector) && IsStampIntact(m_key, nAt, one.data()))
            nKeptBelow = nMid + 1;
        else
            nDropped = nMid;
    }
    size_t i = 0;
    const uint64_t nAt = offsetOf(nDropped, i);
    return m_writes[i].nWrittenBefore + (nAt - m_writes[i].nStart);
}

PROBE_RESULT CProbeRun::Run() {
    m_nSector = m_dev.SectorSize() ? m_dev.SectorSize() : 512;
    m_nSize = m_dev.Size() / m_nSector * m_nSector;
    if (m_nSize == 0) {
        // Not one whole sector: no block to place, and an empty defeat region to divide by. Nothing
        // is saved or written, so there is nothing to put back either.
        m_r.verdict.nClaimedBytes = m_dev.Size();
        m_r.verdict.nSectorSize = uint32_t(m_nSector);
        m_r.verdict.bNothingTested = true;
        m_r.strError = TooSmallToTestText("The disk", m_dev.Size(), uint32_t(m_nSector));
        return m_r;
    }
    // Under a journal the stamps carry its salt: that is how a later put-back proves the disk.
    m_key.nSalt = m_pJournal ? m_pJournal->Salt() : m_params.nSalt ? m_params.nSalt : MakeStampSalt();
    m_key.nSectorSize = uint32_t(m_nSector);
    m_nBlock = std::max<uint64_t>(m_nSector, m_params.nBlockBytes / m_nSector * m_nSector);
    m_nBlock = std::min<uint64_t>(m_nBlock, kChunk);
    m_nDefeat =
        std::min(m_nSize, std::max<uint64_t>(m_params.nCacheDefeatBytes / m_nSector * m_nSector, m_nSector));
    m_nBlocksPerRound = std::max<uint32_t>(2, m_params.nBlocksPerRound);
    m_r.verdict.nClaimedBytes = m_dev.Size();
    m_r.verdict.nSectorSize = uint32_t(m_nSector);
    m_r.bJournal = m_pJournal != nullptr;
    // A sector that answers before anything is written (a destructive run saves nothing first).
    {
        AlignedBuffer first{size_t(m_nSector)};
        if (m_dev.Read(0, first.data(), m_nSector).Complete(m_nSector))
            NoteGoodRead(0);
    }

    // [nLo, nHi): everything below nLo stored its stamps; nHi is the lowest sector seen fake.
    uint64_t nLo = 0, nHi = m_nSize;
    // The boundary before the first filler went out and right after: samples in between read
    // right only because a cache served them.
    uint64_t nHiBeforeFiller = 0, nHiAfterFiller = 0;
    bool bWrap = false, bLimbo = false, bFillerOut = false, bSizeFound = false;
    uint64_t nAliasedTo = 0;
    SPAN filler{0, 0};
    // A limbo boundary is narrowed before any filler goes out (the filler is most of a round's
    // bytes); the blocks that read back right meanwhile are read again with the samples after
    // it, so what a cache served them shows there.
    std::vector<SPAN> unchecked;
    bool bFillerDone = false; // the round after the first filler is over
    ROUND round;
    round.blocks = PlanSamples();
    round.probes = PlanGrid(round.blocks);
    round.nLowBytes = m_nDefeat;
    const std::vector<SPAN> samples = round.blocks;
    const std::vector<uint64_t> grid = round.probes;
    while (!m_bAbort) {
        if (m_r.nRounds >= kMaxRounds || Stopped())
            break;
        ++m_r.nRounds;
        std::string strNote = "Round " + std::to_string(m_r.nRounds) + ": ";
        if (!round.blocks.empty())
            strNote += std::to_string(round.blocks.size()) +
                       (round.bCandidates ? " blocks across sizes" : " blocks") + " between " +
                       Mib(round.blocks.front().nStart) + " and " + Mib(round.blocks.back().nEnd);
        if (!round.reread.empty())
            strNote +=
                std::string(round.blocks.empty() ? "" : ", ") + std::to_string(round.reread.size()) +
                " samples" +
                (round.recheck.empty() ? "" : " and " + std::to_string(round.recheck.size()) + " blocks") +
                " read again after " + Mib(round.filler.nEnd - round.filler.nStart) + " written from " +
                Mib(round.filler.nStart);
        if (!round.probes.empty())
            strNote += ", " + std::to_string(round.probes.size()) + " sectors between " +
                       Mib(round.probes.front()) + " and " + Mib(round.probes.back()) + " only read";
        Note(strNote);
        m_control.Progress().nTotalPercent = std::min(90, m_r.nRounds * 15);
        std::vector<OBS_RUN> obs;
        if (!RunRound(round, obs))
            break;
        if (round.bFillerFromTop) {
            // The filler has just written those samples again: one that reads right says nothing
            // (a cache of writes past the real end may serve it), one that is lost still does.
            std::vector<OBS_RUN> told;
            for (OBS_RUN o : obs) {
                if (o.eState == EStampState::Good && o.nEnd > round.filler.nStart) {
                    if (o.nStart >= round.filler.nStart)
                        continue;
                    o.nEnd = round.filler.nStart;
                }
                told.push_back(o);
            }
            obs.swap(told);
        }
        const bool bLost = std::any_of(obs.begin(), obs.end(),
                                       [](const OBS_RUN& o) { return o.eState == EStampState::Lost; });
        if (bLost && !StillStores(obs)) {
            m_r.verdict.bStoppedStoring = true;
            m_r.verdict.nStoppedStoringAfterBytes = FirstDroppedWrite(obs);
            Note("The card no longer stores what is written to it");
            m_bAbort = true;
            break;
        }
        if (!bFillerOut && m_r.nRounds > 1)
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Good)
                    unchecked.push_back({o.nStart, o.nEnd});
        // What rules wraparound sizes out: samples written before the region that read right.
        // A block written after it reads right whatever its cell.
        auto isRechecked = [&](const OBS_RUN& o) {
            return std::any_of(round.recheck.begin(), round.recheck.end(),
                               [&](const SPAN& b) { return o.nStart < b.nEnd && b.nStart < o.nEnd; });
        };
        if (!round.reread.empty())
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Good && !isRechecked(o)) {
                    m_goodAfterFiller.push_back({o.nStart, o.nEnd});
                    // Below the defeat region's end a sample past a wraparound holds a lower
                    // offset's stamp: one that reads right lies below the real size.
                    if (o.nEnd <= m_nDefeat)
                        m_nSizeFloor = std::max(m_nSizeFloor, o.nEnd);
                }

        // The lowest proof of a shared cell (of two offsets whose writes land in one cell, the
        // higher is past the real size), else the start of the lost stretch that no good sector
        // follows (a lone lost sector below good ones is a bad sector, not a boundary).
        uint64_t nFake = UINT64_MAX, nFound = 0;
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Overwritten && std::max(o.nStart, o.nFound) < nFake) {
                nFake = std::max(o.nStart, o.nFound);
                nFound = std::min(o.nStart, o.nFound);
            }
        const bool bAlias = nFake != UINT64_MAX;
        bWrap |= bAlias;
        if (!bAlias) {
            uint64_t nAnyGoodEnd = 0;
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Good)
                    nAnyGoodEnd = std::max(nAnyGoodEnd, o.nEnd);
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Lost && o.nStart >= nAnyGoodEnd && o.nStart < nFake)
                    nFake = o.nStart;
        }
        uint64_t nLastGoodEnd = 0;
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Good && o.nEnd <= std::min(nFake, nHi))
                nLastGoodEnd = std::max(nLastGoodEnd, o.nEnd);
        for (const OBS_RUN& o : obs) {
            if (o.eState == EStampState::Lost && o.nStart < std::min(nFake, nHi))
                m_r.verdict.AddBadSectors(o.nStart / m_nSector, (o.nEnd - o.nStart) / m_nSector,
                                          BAD_RANGE::Mismatching);
            if (nFake != UINT64_MAX && o.nEnd > nFake)
                bLimbo |= o.eState == EStampState::Lost;
        }
        nLo = std::max(nLo, nLastGoodEnd);
        if (nFake < nHi) {
            nHi = nFake;
            nLo = std::min(nLo, nHi);
            m_bProof = bAlias;
            if (bAlias) {
                m_nProofFake = nFake;
                m_nProofFound = nFound;
                m_nTriedUpTo = 0;
                nAliasedTo = nFound;
            }
            // Read right, not proven stored: on a wraparound card a block whose cell no later write
            // reached reads right past the real size too.
            Note("Fake from " + Mib(nHi) + " on; read back right up to " + Mib(nLo));
        }
        // Blocks across the sizes below it found none that aliases: this one is the size.
        bSizeFound = round.bCandidates && bAlias && nFake == nHi &&
                     std::find(m_candidates.begin(), m_candidates.end(), nFake) != m_candidates.end();
        if (!round.reread.empty()) {
            nHiAfterFiller = nHi;
            bFillerDone = true;
        }
        if (bSizeFound)
            break;

        ROUND next;
        if (!bFillerOut && !bWrap && nHi < m_nSize && nLo < nHi && m_r.nRounds + 2 <= kMaxRounds) {
            // A limbo boundary, narrowed without a filler (the round after the filler reads these
            // blocks again).
            next.blocks = PlanBlocks(nLo, nHi);
        } else if (!bFillerOut) {
            // A boundary found (or none): more than any cache is written past it and every sample
            // and block below it is read again. Past a boundary up to half of it, so on a
            // wraparound card the filler's cells lie below the samples that tell the size.
            const uint64_t nBytes =
                std::max(m_nSector,
                         std::min(m_nDefeat, nHi < m_nSize ? nHi / 2 : m_nSize / 4) / m_nSector * m_nSector);
            filler =
                nHi < m_nSize ? SPAN{nHi, std::min(m_nSize, nHi + nBytes)} : SPAN{m_nSize - nBytes, m_nSize};
            // A sample across the boundary is read again up to it: what it tells there is all
            // that a next round would otherwise have to find again.
            const uint64_t nBelow = std::min(nHi, filler.nStart);
            // With no boundary found the filler lies over the card's top, where every sample
            // past a real end in the last part of the card sits (each fits in a cache of writes
            // past that end): written again by the filler from the top down, those come back
            // lost above what such a cache keeps. A sample there that reads right says nothing
            // (the filler has just written it).
            next.bFillerFromTop = nHi == m_nSize;
            const uint64_t nSamplesBelow = next.bFillerFromTop ? m_nSize : nBelow;
            for (const SPAN& s : samples)
                if (s.nStart < nSamplesBelow)
                    next.reread.push_back({s.nStart, std::min(s.nEnd, nSamplesBelow)});
            for (const SPAN& s : unchecked)
                if (s.nStart < nBelow)
                    next.recheck.push_back({s.nStart, std::min(s.nEnd, nBelow)});
            unchecked.clear();
            for (uint64_t n : grid)
                if (n + m_nSector <= nBelow)
                    next.probes.push_back(n);
            nHiBeforeFiller = nHi;
            nLo = 0; // what a cache made look stored is read again
            bFillerOut = true;
        } else if (nHi == m_nSize) {
            break; // nothing fake, with any cache pushed out: the card holds what it claims
        } else if (m_bProof && !(next.blocks = PlanCandidates(nHi)).empty()) {
            next.bCandidates = true;
            next.nLowBytes = m_nBlock;
        } else if (nLo < nHi) {
            next.blocks = PlanBlocks(nLo, nHi);
        } else {
            break;
        }
        // A boundary the top-down filler showed lies inside it: from now on the filler begins
        // there, so that it pushes out what the next blocks write past the real end as well.
        if (round.bFillerFromTop && nHi < m_nSize && nHi > filler.nStart)
            filler = SPAN{nHi, m_nSize};
        next.filler = filler;
        round = std::move(next);
    }

    if (nHiAfterFiller < nHiBeforeFiller)
        Note("A cache of writes past the real end made " + Mib(nHiBeforeFiller - nHiAfterFiller) +
             " more look stored; pushed out, the boundary is at " + Mib(nHi));
    if (nHi < m_nSize && !m_bAbort) {
        m_r.verdict.eFake = bWrap && bLimbo ? EFakeKind::Mixed
                            : bWrap         ? EFakeKind::Wraparound
                                            : EFakeKind::Limbo;
        // Stopped before the filler's round was over: what read right may be a cache's. Stopped
        // before the end was narrowed, only what stores below it is known.
        m_r.verdict.nRealBytes = m_r.bStopped ? (bFillerDone ? nLo : 0) : nHi;
        m_r.verdict.bRealSizeOpen = m_r.bStopped && m_r.verdict.nRealBytes != nHi;
        m_r.verdict.nAliasedToSector = nAliasedTo / m_nSector;
    }
    // Bad ranges past the real size describe space that does not exist.
    if (m_r.verdict.IsFake()) {
        std::vector<BAD_RANGE> keep;
        for (const BAD_RANGE& b : m_r.verdict.BadRanges)
            if (b.nFirstSector * m_nSector < m_r.verdict.nRealBytes)
                keep.push_back(b);
        m_r.verdict.BadRanges.swap(keep);
    }
    if (m_r.bStopped)
        m_r.verdict.bIncomplete = true;
    m_r.verdict.bCapacityChecked =
        !m_r.bStopped && !m_bAbort && m_r.strError.empty() && !m_r.verdict.bDamaged && !m_r.verdict.bVanished;

    if (m_pJournal) {
        Progress(kProbeRestoring, 0);
        Note("Putting back " + Mib(m_pJournal->SavedBytes()) + " saved in " + m_pJournal->Path());
        // Past a limbo boundary the card dropped what the run wrote: a block there that still
        // reads as saved is only read, not written back (the filler past the boundary is most of
        // what the journal holds). Anywhere else a block is as likely changed, and reading it first
        // would cost a read for nothing.
        JOURNAL_RESTORE_OPTIONS options;
        if (bLimbo && nHi < m_nSize)
            options.unkept.emplace_back(nHi, m_nSize);
        m_r.restore = m_pJournal->Restore(m_dev, options);
        m_r.verdict.bPutBackFailed = !m_r.restore.bOk;
        if (!m_r.restore.gaps.empty() && !m_r.verdict.bStoppedStoring && !PutBackKept()) {
            // The card stopped storing during the put-back: what did not go back is its older data.
            m_r.verdict.bStoppedStoring = true;
            m_r.verdict.nStoppedStoringAfterBytes = m_r.nBytesWritten + m_r.restore.nWrittenBeforeGap;
        }
        AddPutBackGaps(m_r.verdict, m_r.restore);
        // A put-back that failed because the card is gone says so: the data waits in the journal
        // for the card to come back.
        if (!m_r.restore.bOk && !m_r.verdict.bVanished && m_r.restore.nFailedOffset != UINT64_MAX)
            IoFailed(EIO, m_r.restore.nFailedOffset);
    }
    Progress(kProbeIdle, 0);
    m_control.Progress().nTotalPercent = 100;
    return m_r;
}

} // namespace

PROBE_RESULT RunCapacityProbe(BlockDevice& dev, CRunControl& control, CJournal* pJournal,
                              const PROBE_PARAMS& params, CProbeReceiver* pReceiver) {
    CProbeRun run(dev, control, pJournal, params, pReceiver);
    return run.Run();
}

ESample WriteSample(BlockDevice& dev, STAMP_KEY key, uint64_t nAt, const uint8_t* pAfter) {
    const uint32_t nSector = key.nSectorSize;
    if (key.nSalt == 0)
        key.nSalt = MakeStampSalt();
    AlignedBuffer sample(nSector), back(nSector);
    FillStamped(key, nAt, sample.data(), nSector);
    ESample e = ESample::Failed;
    if (dev.Write(nAt, sample.data(), nSector).Complete(nSector) &&
        dev.Read(nAt, back.data(), nSector).Complete(nSector))
        e = std::memcmp(sample.data(), back.data(), nSector) == 0 ? ESample::Kept : ESample::Dropped;
    if (pAfter) {
        std::memcpy(sample.data(), pAfter, nSector);
        dev.Write(nAt, sample.data(), nSector);
    }
    return e;
}

void AddPutBackGaps(VERDICT& v, const JOURNAL_RESTORE& restore) {
    if (v.bStoppedStoring)
        return;
    const uint32_t nSector = v.nSectorSize ? v.nSectorSize : 512;
    for (const JOURNAL_RESTORE::GAP& g : restore.gaps)
        if (!v.IsFake() || g.nOffset < v.nRealBytes)
            v.AddBadSectors(g.nOffset / nSector, (g.nBytes + nSector - 1) / nSector,
                            g.eKind == JOURNAL_RESTORE::GAP::Unreadable   ? BAD_RANGE::Unreadable
                            : g.eKind == JOURNAL_RESTORE::GAP::WriteFails ? BAD_RANGE::WriteFailing
                                                                          : BAD_RANGE::Mismatching);
}
