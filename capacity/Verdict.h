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
    enum Kind { Unreadable, WriteFailing, Mismatching };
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

    std::vector<BAD_RANGE> BadRanges; // sorted by first sector, merged per kind

    EFakeKind eFake = EFakeKind::None;
    uint64_t nRealBytes = 0;       // fake capacity: bytes that store data, from sector 0
    uint64_t nAliasedToSector = 0; // wraparound: sector where data written at the real size comes back

    // A real I/O failure that kept the run from judging the medium.
    bool bDamaged = false;
    uint64_t nDamagedSector = 0;
    int nDamagedErrno = 0;

    // The medium stopped answering (dropped off the bus) at this sector, after the run had moved
    // nVanishedAfterBytes.
    bool bVanished = false;
    uint64_t nVanishedSector = 0;
    uint64_t nVanishedAfterBytes = 0;

    bool IsFake() const { return eFake != EFakeKind::None; }
    bool HasErrors() const { return IsFake() || bDamaged || bVanished || !BadRanges.empty(); }

    // Adds sectors to BadRanges, merging with a touching range of the same kind.
    void AddBadSectors(uint64_t nFirstSector, uint64_t nCount, BAD_RANGE::Kind eKind);
};

// "unreadable", "write-failing" or "mismatching", as texts and JSON name a bad range.
const char* BadRangeKindName(BAD_RANGE::Kind eKind);

// The kind of outcome as one word, the JSON "verdict" value: "no-errors", "bad-sectors",
// "fake-capacity", "fake-capacity-and-bad-sectors", "damaged", "vanished", "not-tested".
std::string VerdictKindName(const VERDICT& v);

// The verdict as sentences, one per line (no trailing line break), e.g. "The card holds only
// 64.0 MiB of the 256.0 MiB it claims: data written from sector 131072 on comes back at sector 0
// (wraparound)."
std::string VerdictText(const VERDICT& v);

// The verdict as one JSON object.
std::string VerdictJson(const VERDICT& v);
