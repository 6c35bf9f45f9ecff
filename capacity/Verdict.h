#pragma once

#include "common/Text.h" // FormatCapacity

#include <cstdint>
#include <string>
#include <vector>

// What a run concluded about a medium, in one record the surface test, the non-destructive test
// and the capacity probe all fill in, so the log line, the final message, the command line's text
// and JSON and the report section read alike whichever run produced it.

// Sectors that failed in one way. Sector numbers are in the device's logical sectors.
struct BAD_RANGE {
    // Unstable: a read failed, and the same sectors read when tried again. Stored files keep the
    // numbers, so new kinds go at the end.
    enum Kind { Unreadable, WriteFailing, Mismatching, Unstable };
    uint64_t nFirstSector = 0;
    uint64_t nSectorCount = 0;
    Kind eKind = Unreadable;
};

// How the space past the real size behaves on a fake-capacity medium.
enum class EFakeKind {
    None,
    Wraparound, // data written from the real size on comes back at a lower sector
    Limbo,      // data written there is lost
    Mixed,      // some of it comes back lower, some is lost
};

struct VERDICT {
    uint64_t nClaimedBytes = 0;
    uint32_t nSectorSize = 512;
    // The run ended before it could judge the whole medium (stop request); what it found holds.
    bool bIncomplete = false;
    // The run moved no byte at all (a medium below one sector, a run with every pass left out):
    // it found nothing because it looked at nothing, which must never read as "no errors".
    bool bNothingTested = false;
    // The run established how much the card stores (the capacity probe, or stamped sectors
    // written over the whole card and all read back): only then may a clean verdict say the card
    // holds what it claims.
    bool bCapacityChecked = false;
    // What a run without findings did to every sector: wrote it and compared what came back
    // (the default), only read it (a read-only test, or one that does not compare), or only
    // wrote it. A clean verdict says no more than that.
    enum class EChecked { ReadBack, ReadOnly, WriteOnly };
    EChecked eChecked = EChecked::ReadBack;
    // How far a stopped run got, in bytes checked (0: not said).
    uint64_t nCheckedBytes = 0;
    // Errors the run reported that no bad range, fake capacity or vanished card accounts for (a
    // read that failed once and then worked, a compare that found other data in a chunk put back
    // at once): the card cannot be called sound.
    uint64_t nOtherErrors = 0;
    // Data a run saved before overwriting it could not all be put back (the journal holds it).
    bool bPutBackFailed = false;

    std::vector<BAD_RANGE> BadRanges; // sorted by first sector, merged per kind

    EFakeKind eFake = EFakeKind::None;
    uint64_t nRealBytes = 0;       // fake capacity: bytes that store data, from sector 0
    uint64_t nAliasedToSector = 0; // wraparound: sector where data written at the real size comes back
    // Fake capacity proven by a check that was stopped before it had narrowed the real end:
    // nRealBytes is only what it had seen stored (0: nothing yet), the real size is not known.
    bool bRealSizeOpen = false;

    // A real I/O failure that kept the run from judging the medium.
    bool bDamaged = false;
    uint64_t nDamagedSector = 0;
    int nDamagedErrno = 0;

    // The medium stopped answering (dropped off the bus) at this sector, after the run had moved
    // nVanishedAfterBytes.
    bool bVanished = false;
    uint64_t nVanishedSector = 0;
    uint64_t nVanishedAfterBytes = 0;

    // The medium acknowledges writes but no longer stores them (a worn-out card that went
    // read-only without saying so): what was written after nStoppedStoringAfterBytes of the
    // run's writes reads back as the older data.
    bool bStoppedStoring = false;
    uint64_t nStoppedStoringAfterBytes = 0;

    bool IsFake() const { return eFake != EFakeKind::None; }
    bool HasErrors() const {
        return IsFake() || bDamaged || bVanished || bStoppedStoring || !BadRanges.empty() || nOtherErrors ||
               bPutBackFailed;
    }

    // Adds sectors to BadRanges, merging with a touching range of the same kind.
    void AddBadSectors(uint64_t nFirstSector, uint64_t nCount, BAD_RANGE::Kind eKind);
};

// "sector" or "sectors", and "4096-byte sector(s)" where sectors are not the usual 512 bytes: a
// sector number means nothing without its size.
std::string SectorWord(uint32_t nSectorSize, bool bPlural);

// Bad ranges as a reader is shown them, by first sector: each range, except that a kind with
// more ranges than anyone reads through (a flaky area fails in scattered sectors) is shown as
// one span from its first to its last sector, with how many sectors in how many places.
struct SHOWN_RANGE {
    BAD_RANGE span;
    uint64_t nBadSectors = 0;
    uint64_t nPlaces = 1;
};
std::vector<SHOWN_RANGE> ShownBadRanges(const VERDICT& v);

// "unreadable", "write-failing", "mismatching" or "unstable", as texts and JSON name a bad range.
const char* BadRangeKindName(BAD_RANGE::Kind eKind);

// The kind of outcome as one word, the JSON "verdict" value: "no-errors", "bad-sectors",
// "fake-capacity", "fake-capacity-and-bad-sectors", "damaged", "vanished", "stopped-storing",
// "errors", "not-tested",
// "stopped" (stopped before the end with nothing found so far).
std::string VerdictKindName(const VERDICT& v);

// The verdict as sentences, one per line (no trailing line break), e.g. "The card holds only
// 64.0 MiB of the 256.0 MiB it claims: data written from sector 131072 on comes back at sector 0
// (wraparound)."
std::string VerdictText(const VERDICT& v);

// The line a run that ended before it covered the whole card ends with: one the card ended (it
// vanished, stopped storing or failed) must not read as if the user had stopped it.
std::string EndedEarlyLine(const VERDICT& v);

// The verdict as one JSON object.
std::string VerdictJson(const VERDICT& v);
