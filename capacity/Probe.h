#pragma once

#include "capacity/Stamp.h"
#include "capacity/Verdict.h"
#include "common/RunControl.h"
#include "common/Units.h"
#include "device/BlockDevice.h"
#include "device/Journal.h"

#include <cstdint>
#include <string>

// The fast capacity probe: finds how much of a card really stores data, without writing the
// whole card. Its work barely grows with what the card claims: a fixed set of samples plus one
// sector read (never written) per cache-defeat region claimed, then rounds that narrow the
// boundary, each a few dozen blocks; the rounds grow with log2 of the size.
//
// Every round writes stamped blocks (capacity/Stamp.h), highest first, then reads them back in
// random order. A block past the real size of a limbo card comes back lost; one past the real size
// of a wraparound card comes back holding the stamp of a lower offset that shares its cell, once a
// later write has reached that cell. So the first round writes the samples and then the
// cache-defeat region at the start of the card (larger than any write cache, so the card has to
// serve the samples from its memory): a sample whose cell lies in the region shows the alias.
// Samples lie every half region up to 64 of them, at the sizes fakes are made in (an odd number up
// to 15 times a power of two: a sample at a multiple of the real size lands at sector 0), evenly
// over the whole card, and one sector at every multiple of the region, only read: the first of
// those past any real size lies less than a region past it, so it hands back a stamp of the
// region, and every wraparound shows, whatever its size.
//
// Some cards keep recent writes in a cache and serve them back, also writes past their real end
// that never reach any memory: the second round writes more than such a cache past the boundary
// found (or at the top of a card that looked whole) and reads every sample below it again; what
// changed is what a cache made look stored, and the run says so. Where that showed a cache, every
// later round writes that filler again after its blocks. Where it did not, the rounds that narrow
// a limbo boundary go without it (it is most of their bytes), and once the boundary is found the
// filler goes out once more and every block that read back right since is read again: a cache in
// front of the whole card that served them shows there, the run says so, and from then on every
// round writes the filler.
//
// An alias names a multiple of the real size (the fake offset minus the offset that came back);
// its divisors that agree with every sample that read back right are tried, lowest first, with a
// block across each and the start of the card rewritten after it: the lowest that aliases is the
// real size, to the sector. A lost block (limbo) narrows the span between the last good and the
// first fake sector; blocks spread over it narrow it some 32-fold a round, and a span the blocks
// can cover is covered whole, which gives the boundary to the sector.
//
// A journal saves everything a round overwrites in one batch, synced once before the round's first
// write. I/O errors on a block are narrowed to the sectors by halving: unreadable and
// write-failing sectors are bad ranges, never evidence of fake capacity. Only when errors cannot be
// confined (too many blocks of a round fail) is the card "damaged"; when a sector that read fine
// stops reading, the card has vanished.

struct PROBE_PARAMS {
    // Written after the samples and before reading them back; must exceed the card's write cache
    // (cards seen keep 4 to 64 MiB). Also the most filler written past a boundary, and the step
    // of the single sectors sampled over the whole card.
    uint64_t nCacheDefeatBytes = 128 * kMiB;
    // Size of one stamped block (rounded to whole sectors).
    uint64_t nBlockBytes = 64 * 1024;
    // Samples of the first round spread evenly over the card (the others come on top).
    uint32_t nSamples = 64;
    // Blocks of a round that narrows a boundary.
    uint32_t nBlocksPerRound = 32;
    // 0: a fresh salt for the run. A run under a journal uses the journal's.
    uint64_t nSalt = 0;
};

// Optional log lines of a run, one per step ("Round 2: ...").
class CProbeReceiver {
  public:
    virtual ~CProbeReceiver() = default;
    virtual void OnProbeNote(const std::string& strLine) = 0;
};

// RUN_PROGRESS::nAction values while the probe runs.
enum EProbeAction : int { kProbeIdle = 0, kProbeSaving, kProbeWriting, kProbeReading, kProbeRestoring };
// The action a surface test shows while the probe checks the capacity first (apart from the
// test's own 1 reading and 2 writing).
constexpr int kProbeChecking = 10;

struct PROBE_RESULT {
    VERDICT verdict;
    bool bStopped = false;      // a stop request ended the run early (verdict.bIncomplete)
    std::string strError;       // non-empty: the run could not go on (e.g. the journal file failed)
    uint64_t nBytesWritten = 0; // by the probe itself, not counting the restore
    uint64_t nBytesRead = 0;
    int nRounds = 0;
    bool bJournal = false;   // a journal was kept and a restore attempted
    JOURNAL_RESTORE restore; // its outcome
};

// Runs the probe on dev. With a journal every block is saved before it is first overwritten and
// all of it is put back at the end, also after a stop request or an I/O failure (the restore
// ignores stop requests). Progress: nAction (EProbeAction), nPosition (byte offset),
// nTotalPercent (rough: rounds are not known in advance).
PROBE_RESULT RunCapacityProbe(BlockDevice& dev, CRunControl& control, CJournal* pJournal,
                              const PROBE_PARAMS& params = {}, CProbeReceiver* pReceiver = nullptr);

// Sectors a put-back wrote but could not read back as saved are bad sectors of the card
// (mismatching, or unreadable where the read failed), below the real size of a fake card. Not
// on a card that stopped storing writes: nothing written to it is kept, bad or not.
void AddPutBackGaps(VERDICT& v, const JOURNAL_RESTORE& restore);

// Whether the card keeps what is written to it: a stamp of key (a salt of its own when
// key.nSalt is 0) goes to the sector at nAt and is read back; pAfter (one sector, when given)
// then goes there, the data the sector is to hold. Failed: a transfer of the sample failed.
enum class ESample { Kept, Dropped, Failed };
ESample WriteSample(BlockDevice& dev, STAMP_KEY key, uint64_t nAt, const uint8_t* pAfter);
