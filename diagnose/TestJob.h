#pragma once

#include "capacity/Verdict.h"
#include "device/BlockDevice.h"
#include "device/DeviceQuery.h"
#include "device/Journal.h"
#include "diagnose/TestOptions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum : int { PASS_READ = 1, PASS_WRITE = 2 };
enum : uint32_t { ERR_SEEK = 0, ERR_READ = 1, ERR_WRITE = 2, ERR_VERIFY = 3 };

constexpr uint32_t kMaxPasses = 100;

// One pass over a sector range; first = last = 0 means the whole medium. With bAddress the pass
// writes (or expects) self-identifying sectors (capacity/Stamp.h) of the run instead of byPattern.
struct TEST_PASS {
    int nAction = 0;
    uint8_t byPattern = 0;
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
    bool bAddress = false;
};

// Where a run stands: cycle, pass and the first block of that pass not yet done (blocks are
// tracks in quick mode, sectors otherwise), and the bad sectors found so far, which a continued
// run would not visit again. bFinished: the last position of a run that ended with all its
// cycles done. The capacity check's finding, once it ran: a continued run does not check again,
// and keeps below a fake card's real end as the run it continues did.
struct DIAG_POSITION {
    uint32_t nCycle = 0;
    uint32_t nPass = 0;
    uint64_t nBlock = 0;
    uint64_t nSector = 0;
    bool bFinished = false;
    std::vector<BAD_RANGE> BadRanges;
    struct CAPACITY {
        bool bChecked = false;
        EFakeKind eFake = EFakeKind::None;
        uint64_t nRealBytes = 0;
        uint64_t nAliasedToSector = 0;
    } capacity;
};

// What the worker runs. The owner keeps it (and the options and device it points to) unchanged
// while the worker runs; the worker itself writes only nCurrentSector, and SizeInfo's
// TotalSectors and TotalTracks while it keeps below a fake card's real end (given back when the
// run ends).
struct TEST_JOB {
    DISK_SIZE_INFO SizeInfo;
    BlockDevice* hDevice = nullptr;
    TEST_PASS Passes[kMaxPasses];
    uint32_t nPassCount = 0;
    uint32_t nCycles = 0;
    uint64_t nCurrentSector = 0;
    const TEST_OPTIONS* pOptions = nullptr;
    // How data moves. 0: one block per request, the classic worker. Otherwise requests of about
    // this many bytes (whole blocks); a request that fails is redone block by block, so the
    // errors reported are the same as in the classic worker.
    uint64_t nRequestBytes = 0;
    // After a failed block: find its bad sectors one by one, and check that the card is still
    // there (a card that went away ends the run at once). Off, the worker makes no transfer
    // beyond those of its blocks.
    bool bProbeFailures = false;
    // Salt of the ADDRESS passes; 0: a fresh one per run.
    uint64_t nStampSalt = 0;
    // Keep the data: each write pass saves every chunk it is about to overwrite (one request) in
    // a journal at strJournalPath, writes, reads back and compares, then puts the original back
    // and reads it back (CJournal::Restore, which deletes the file). Sectors whose original
    // cannot be read are reported and never written.
    bool bKeepData = false;
    std::string strJournalPath;
    JOURNAL_IDENTITY journalIdentity;
    // Check the capacity first with the capacity probe (through a journal of its own at
    // strJournalPath when the data is kept): a run of one byte value cannot see a card that
    // folds its high addresses onto low ones, yet its verdict speaks for the whole card. Only a
    // run that starts at the beginning does.
    bool bCheckCapacity = false;
    // Where to begin (a resumed run): earlier cycles and passes, and the blocks of the first
    // pass before it, are not run again.
    DIAG_POSITION startAt;
    // Told where the run stands once at least nCheckpointBytes were moved and tCheckpointEvery
    // passed (on the run's clock) since the last time, when a stop request is seen (exactly after
    // the last request done) and once with bFinished when all cycles are done. The state is
    // synced to disk each time: by time, so fast media do not pay a sync per few hundred MiB.
    std::function<void(const DIAG_POSITION&)> fnCheckpoint;
    uint64_t nCheckpointBytes = 64ull << 20;
    std::chrono::milliseconds tCheckpointEvery{10000};
};

// One failed block. dwError is the errno of the failing transfer; 0 when nothing failed in the
// system (a compare that found other data, or a transfer that moved fewer bytes than asked).
struct TEST_ERROR {
    uint64_t nSector = 0;
    uint32_t nKind = ERR_SEEK;
    uint32_t dwError = 0;
};
