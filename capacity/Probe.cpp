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

// A run of consecutive sectors that read back alike in one round. For overwritten sectors the
// found offsets continue with the sectors (a whole region folded onto another).
struct OBS_RUN {
    uint64_t nStart;
    uint64_t nEnd;
    EStampState eState;
    uint64_t nFound; // offset whose stamp came back at nStart
};

struct SPAN {
    uint64_t nStart;
    uint64_t nEnd;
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
    bool WriteSpan(uint64_t nOffset, uint64_t nBytes);
    bool WritePinpoint(uint64_t nOffset, uint64_t nBytes);
    bool SaveSpan(uint64_t nOffset, uint64_t nBytes, std::vector<SPAN>& saved);
    bool SavePinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<SPAN>& saved);
    bool CheckSpan(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    bool ReadPinpoint(uint64_t nOffset, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    void Observe(uint64_t nOffset, const uint8_t* p, uint64_t nBytes, std::vector<OBS_RUN>& obs);
    void AddObs(std::vector<OBS_RUN>& obs, uint64_t nSector, EStampState e, uint64_t nFound);
    std::vector<SPAN> PlanBlocks(uint64_t nLo, uint64_t nHi, uint64_t nConfirm);
    bool RunRound(const std::vector<SPAN>& blocks, std::vector<OBS_RUN>& obs, const SPAN& filler);
    bool StillStores(const std::vector<OBS_RUN>& obs);
    // After a put-back that left sectors unlike their saved bytes: whether the card still keeps
    // what is written, asked of a sector that went back right (its data goes back after).
    bool PutBackKept();
    uint64_t FirstDroppedWrite(const std::vector<OBS_RUN>& obs) const;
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
    uint64_t m_nFillerStart = UINT64_MAX; // this round's filler past the boundary begins here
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
bool CProbeRun::SaveSpan(uint64_t nOffset, uint64_t nBytes, std::vector<SPAN>& saved) {
    Progress(kProbeSaving, nOffset);
    JOURNAL_SAVE s = m_pJournal->Save(m_dev, nOffset, nBytes);
    if (s.nErrno == 0) {
        saved.push_back({nOffset, nOffset + nBytes});
        NoteGoodRead(nOffset);
        return true;
    }
    if (!s.bDeviceFailed) {
        m_r.strError =
            "the journal " + m_pJournal->Path() + " could not be written: " + std::strerror(s.nErrno);
        m_bAbort = true;
        return false;
    }
    if (IoFailed(s.nErrno, s.nFailedOffset))
        return false;
    // Halve down to the unreadable sectors, saving the rest; one flush for all of it.
    if (!SavePinpoint(nOffset, nBytes, saved))
        return false;
    if (int nErr = m_pJournal->Flush()) {
        m_r.strError = "the journal " + m_pJournal->Path() + " could not be written: " + std::strerror(nErr);
        m_bAbort = true;
        return false;
    }
    return true;
}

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

bool CProbeRun::WriteSpan(uint64_t nOffset, uint64_t nBytes) {
    for (uint64_t nAt = nOffset; nAt < nOffset + nBytes; nAt += kChunk) {
        if (Stopped())
            return false;
        uint64_t nLen = std::min(kChunk, nOffset + nBytes - nAt);
        std::vector<SPAN> spans;
        if (m_pJournal) {
            if (!SaveSpan(nAt, nLen, spans))
                return false;
        } else {
            spans.push_back({nAt, nAt + nLen});
        }
        Progress(kProbeWriting, nAt);
        for (const SPAN& s : spans) {
            m_writes.push_back({s.nStart, s.nEnd, m_r.nBytesWritten});
            if (!WritePinpoint(s.nStart, s.nEnd - s.nStart))
                return false;
        }
    }
    return true;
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

// Blocks evenly spread over [nLo, nHi), the last one ending at nHi; a span the blocks can cover
// whole is covered whole. nConfirm (when not 0) adds a block straddling that offset.
std::vector<SPAN> CProbeRun::PlanBlocks(uint64_t nLo, uint64_t nHi, uint64_t nConfirm) {
    std::vector<SPAN> blocks;
    if (nConfirm) {
        uint64_t nStart = nConfirm > m_nBlock / 2 ? nConfirm - m_nBlock / 2 : 0;
        nStart = nStart / m_nSector * m_nSector;
        blocks.push_back({nStart, std::min(m_nSize, nStart + m_nBlock)});
        return blocks;
    }
    uint64_t nSpan = nHi - nLo;
    if (nSpan <= uint64_t(m_nBlocksPerRound) * m_nBlock) {
        for (uint64_t n = nLo; n < nHi; n += m_nBlock)
            blocks.push_back({n, std::min(nHi, n + m_nBlock)});
        return blocks;
    }
    const uint64_t nCount = m_nBlocksPerRound;
    for (uint64_t i = 0; i < nCount; ++i) {
        uint64_t nStart = nLo + (nSpan - m_nBlock) / (nCount - 1) * i;
        if (i == nCount - 1)
            nStart = nHi - m_nBlock;
        nStart = nStart / m_nSector * m_nSector;
        if (!blocks.empty() && nStart < blocks.back().nEnd)
            nStart = blocks.back().nEnd;
        if (nStart < nHi)
            blocks.push_back({nStart, std::min(nHi, nStart + m_nBlock)});
    }
    return blocks;
}

// Writes the blocks that lie past the defeat region (highest first), rewrites the region (also
// highest first, so each cell ends up holding the stamp of its lowest address), writes the filler
// (when not empty), reads every block back in random order.
bool CProbeRun::RunRound(const std::vector<SPAN>& blocks, std::vector<OBS_RUN>& obs, const SPAN& filler) {
    m_nErrorBlocks = 0;
    m_nErrorBlockLimit = std::max<int>(8, int(blocks.size()) / 4);
    m_writes.clear();
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        uint64_t nStart = std::max(it->nStart, m_nDefeat);
        if (nStart >= it->nEnd)
            continue;
        m_bBlockHadError = false;
        if (!WriteSpan(nStart, it->nEnd - nStart))
            return false;
    }
    for (uint64_t nEnd = m_nDefeat; nEnd > 0;) {
        uint64_t nStart = nEnd > kChunk ? nEnd - kChunk : 0;
        m_bBlockHadError = false;
        if (!WriteSpan(nStart, nEnd - nStart))
            return false;
        nEnd = nStart;
    }
    // Some cards keep recent writes past their real end in a cache and serve them back: the
    // blocks just past the end would read right. Writing more than that cache past the
    // boundary, after everything else, pushes them out.
    m_nFillerStart = filler.nEnd > filler.nStart ? filler.nStart : UINT64_MAX;
    if (filler.nEnd > filler.nStart) {
        m_bBlockHadError = false;
        if (!WriteSpan(filler.nStart, filler.nEnd - filler.nStart))
            return false;
    }
    if (int nErr = m_dev.Flush(); nErr && IoFailed(nErr, 0))
        return false;
    std::vector<SPAN> order = blocks;
    std::mt19937_64 rng(m_key.nSalt ^ uint64_t(m_r.nRounds));
    std::shuffle(order.begin(), order.end(), rng);
    for (const SPAN& b : order)
        if (!CheckSpan(b.nStart, b.nEnd - b.nStart, obs))
            return false;
    std::sort(obs.begin(), obs.end(), [](const OBS_RUN& a, const OBS_RUN& b) { return a.nStart < b.nStart; });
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
    return c.eState == EStampState::Overwritten && c.nFoundOffset == nOther;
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
uint64_t CProbeRun::FirstDroppedWrite(const std::vector<OBS_RUN>& obs) const {
    for (const WRITE_MARK& w : m_writes)
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Lost && o.nEnd > w.nStart && o.nStart < w.nEnd)
                return w.nWrittenBefore + (std::max(o.nStart, w.nStart) - w.nStart);
    return m_r.nBytesWritten;
}

std::string Mib(uint64_t n) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f MiB", double(n) / double(kMiB));
    return sz;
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
    uint64_t nWanted = (2 * m_nSize + m_nDefeat - 1) / m_nDefeat;
    m_nBlocksPerRound = uint32_t(std::clamp<uint64_t>(nWanted, std::max<uint32_t>(2, m_params.nMinBlocks),
                                                      std::max<uint32_t>(2, m_params.nMaxBlocks)));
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
    uint64_t nLo = 0, nHi = m_nSize, nConfirm = 0, nLastCandidate = 0;
    uint64_t nFiller = 0, nGoodBeforeFiller = 0;
    bool bWrap = false, bLimbo = false;
    uint64_t nAliasedTo = 0;
    while (!m_bAbort && m_nSize > 0) {
        if (m_r.nRounds >= kMaxRounds || Stopped())
            break;
        // Once a boundary is known, every round pushes a cache of writes past it out before
        // reading (up to half the boundary, at most the defeat region's size). Such a cache may
        // have made blocks far below the first boundary look good (a few MiB of spread blocks
        // span much more of the card), so the search starts again from the start of the card.
        SPAN filler{0, 0};
        if (nHi < m_nSize) {
            if (!nFiller) {
                nFiller = std::max(m_nSector, std::min(nHi / 2, m_nDefeat) / m_nSector * m_nSector);
                nGoodBeforeFiller = nLo; // stored, as far as the reads before any filler could tell
                nLo = 0;
                nConfirm = 0;
            }
            filler = {nHi, std::min(m_nSize, nHi + nFiller)};
        }
        std::vector<SPAN> blocks = PlanBlocks(nLo, nHi, nConfirm);
        ++m_r.nRounds;
        Note("Round " + std::to_string(m_r.nRounds) + ": " + std::to_string(blocks.size()) +
             " blocks between " + Mib(blocks.front().nStart) + " and " + Mib(blocks.back().nEnd));
        m_control.Progress().nTotalPercent = std::min(90, m_r.nRounds * 30);
        std::vector<OBS_RUN> obs;
        if (!RunRound(blocks, obs, filler))
            break;
        const bool bLost = std::any_of(obs.begin(), obs.end(),
                                       [](const OBS_RUN& o) { return o.eState == EStampState::Lost; });
        if (bLost && !StillStores(obs)) {
            m_r.verdict.bStoppedStoring = true;
            m_r.verdict.nStoppedStoringAfterBytes = FirstDroppedWrite(obs);
            Note("The card no longer stores what is written to it");
            m_bAbort = true;
            break;
        }

        // The lowest proof of a shared cell, else the start of the lost stretch that no good
        // sector follows (a lone lost sector below good ones is a bad sector, not a boundary).
        uint64_t nFake = UINT64_MAX, nFound = 0;
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Overwritten && o.nStart >= nLo && o.nStart < nFake) {
                nFake = o.nStart;
                nFound = o.nFound;
            }
        uint64_t nLastGoodEnd = 0;
        for (const OBS_RUN& o : obs)
            if (o.eState == EStampState::Good && o.nEnd <= std::min(nFake, nHi))
                nLastGoodEnd = std::max(nLastGoodEnd, o.nEnd);
        if (nFake == UINT64_MAX) {
            uint64_t nAnyGoodEnd = 0;
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Good)
                    nAnyGoodEnd = std::max(nAnyGoodEnd, o.nEnd);
            for (const OBS_RUN& o : obs)
                if (o.eState == EStampState::Lost && o.nStart >= nAnyGoodEnd && o.nStart < nFake)
                    nFake = o.nStart;
        }
        for (const OBS_RUN& o : obs) {
            if (o.eState == EStampState::Lost && o.nStart < std::min(nFake, nHi))
                m_r.verdict.AddBadSectors(o.nStart / m_nSector, (o.nEnd - o.nStart) / m_nSector,
                                          BAD_RANGE::Mismatching);
            if (o.eState == EStampState::Overwritten && o.nStart < std::min(nFake, nHi))
                m_r.verdict.AddBadSectors(o.nStart / m_nSector, (o.nEnd - o.nStart) / m_nSector,
                                          BAD_RANGE::Mismatching);
            if (nFake != UINT64_MAX && o.nEnd > nFake) {
                bWrap |= o.eState == EStampState::Overwritten;
                bLimbo |= o.eState == EStampState::Lost;
            }
        }
        nConfirm = 0;
        if (nFake == UINT64_MAX || nFake >= nHi) {
            if (nHi == m_nSize)
                break; // nothing fake anywhere: the card holds what it claims
            // The span held nothing fake: everything up to the old boundary is good.
            nLo = std::max(nLo, nLastGoodEnd);
            if (nLo >= nHi)
                break;
            continue;
        }
        nLo = std::max(nLo, nLastGoodEnd);
        nHi = nFake;
        if (bWrap && nFound < nFake)
            nAliasedTo = nFound;
        Note("Fake from " + Mib(nHi) + " on, good up to " + Mib(nLo));
        if (nLo >= nHi)
            break;
        // A wraparound names its size: the fake sector minus the offset that came back there.
        uint64_t nCandidate = nFound < nFake ? nFake - nFound : 0;
        if (bWrap && nCandidate > nLo && nCandidate <= nHi && nCandidate != nLastCandidate)
            nConfirm = nLastCandidate = nCandidate;
    }

    if (nGoodBeforeFiller > nHi)
        Note("A cache of writes past the real end made " + Mib(nGoodBeforeFiller - nHi) +
             " more look stored; pushed out, the boundary is at " + Mib(nHi));
    if (nHi < m_nSize && !m_bAbort) {
        m_r.verdict.eFake = bWrap && bLimbo ? EFakeKind::Mixed
                            : bWrap         ? EFakeKind::Wraparound
                                            : EFakeKind::Limbo;
        m_r.verdict.nRealBytes = m_r.bStopped ? nLo : nHi;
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
        m_r.restore = m_pJournal->Restore(m_dev);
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
