/*
 * Turns the findings in a VERDICT into a one-word kind, sentences for a person and a JSON object.
 * AddBadSectors keeps the bad ranges sorted and merged, and ShownBadRanges leans on that order
 * when it condenses a long list for the text. VerdictText gathers one line per finding and falls
 * back to a "stopped" or "no errors" line only when there is none. VerdictJson embeds both the
 * kind and that text, so the two outputs cannot disagree. Apart from AddBadSectors, the functions
 * only read the verdict.
 */
#include "capacity/Verdict.h"

#include "common/Json.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// bOne matters only for the mismatching sentence, since the other wordings fit one sector and
// several alike. Mismatching leaves the switch so that the function still returns a sentence after
// it.
std::string KindSentence(BAD_RANGE::Kind e, bool bOne) {
    switch (e) {
    case BAD_RANGE::Unreadable:
        return "cannot be read";
    case BAD_RANGE::WriteFailing:
        return "cannot be written";
    case BAD_RANGE::Unstable:
        return "failed to read once and read when tried again";
    case BAD_RANGE::Mismatching:
        break;
    }
    return bOne ? "does not give back what was written" : "do not give back what was written";
}

const char* FakeName(EFakeKind e) {
    switch (e) {
    case EFakeKind::None:
        return "none";
    case EFakeKind::Wraparound:
        return "wraparound";
    case EFakeKind::Limbo:
        return "limbo";
    case EFakeKind::Mixed:
        break;
    }
    return "mixed";
}

std::string U64(uint64_t n) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%" PRIu64, n);
    return sz;
}

// With a size in front, as in "4096-byte sectors", the first character is a digit and toupper
// leaves it alone. The cast is needed because toupper is undefined for negative char values.
std::string CapitalSectorWord(uint32_t nSectorSize, bool bPlural) {
    std::string s = SectorWord(nSectorSize, bPlural);
    s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// The printed end is inclusive: first sector 100 with a count of 5 gives "Sectors 100-104". The
// count must not be 0, or the end would fall before the start; AddBadSectors drops such ranges.
std::string SectorSpan(const BAD_RANGE& r, uint32_t nSectorSize) {
    const std::string strFirst = U64(r.nFirstSector);
    if (r.nSectorCount == 1)
        return CapitalSectorWord(nSectorSize, false) + " " + strFirst;
    return CapitalSectorWord(nSectorSize, true) + " " + strFirst + "-" +
           U64(r.nFirstSector + r.nSectorCount - 1);
}

// More ranges of one kind than this are shown as one span.
constexpr size_t kRangesListed = 8;

} // namespace

// Works kind by kind, so a long list of one kind is condensed without hiding the few ranges of
// another. Up to kRangesListed ranges stay as they are, each as one place; from the ninth on, the
// kind becomes a single entry.
std::vector<SHOWN_RANGE> ShownBadRanges(const VERDICT& v) {
    std::vector<SHOWN_RANGE> shown;
    for (BAD_RANGE::Kind e :
         {BAD_RANGE::Unreadable, BAD_RANGE::WriteFailing, BAD_RANGE::Mismatching, BAD_RANGE::Unstable}) {
        std::vector<BAD_RANGE> ranges;
        for (const BAD_RANGE& r : v.BadRanges)
            if (r.eKind == e)
                ranges.push_back(r);
        if (ranges.size() <= kRangesListed) {
            for (const BAD_RANGE& r : ranges)
                shown.push_back({r, r.nSectorCount, 1});
            continue;
        }
        // The bad-sector count starts at 0 and is summed over the ranges, because the span also
        // covers good sectors in between. Nine ranges, the first at sector 100 and the last at 900
        // with 2 sectors, give a span of 900 + 2 - 100 = 802 sectors, while nBadSectors holds only
        // the sum of the nine counts.
        SHOWN_RANGE all{ranges.front(), 0, ranges.size()};
        for (const BAD_RANGE& r : ranges)
            all.nBadSectors += r.nSectorCount;
        // Taking the end from the last range is right only while ranges of a kind are sorted and
        // do not overlap, which AddBadSectors ensures.
        all.span.nSectorCount =
            ranges.back().nFirstSector + ranges.back().nSectorCount - all.span.nFirstSector;
        shown.push_back(all);
    }
    // The entries were gathered by kind, so they are put back in card order here. Being stable,
    // the sort leaves entries that start at the same sector in the order of the kind list above.
    std::stable_sort(shown.begin(), shown.end(), [](const SHOWN_RANGE& a, const SHOWN_RANGE& b) {
        return a.span.nFirstSector < b.span.nFirstSector;
    });
    return shown;
}

// An unset size (0) is worded like 512, as plain "sector"; any other size is spelled out, since
// sector numbers mean nothing without it.
std::string SectorWord(uint32_t nSectorSize, bool bPlural) {
    std::string s = bPlural ? "sectors" : "sector";
    return nSectorSize == 0 || nSectorSize == 512 ? s : std::to_string(nSectorSize) + "-byte " + s;
}

// Adds a range and rebuilds the list so that ranges of one kind neither overlap nor touch. Ranges
// of different kinds may overlap and stay separate. The whole list is sorted again on each call,
// so callers may report sectors in any order.
void VERDICT::AddBadSectors(uint64_t nFirstSector, uint64_t nCount, BAD_RANGE::Kind eKind) {
    if (nCount == 0)
        return;
    BadRanges.push_back({nFirstSector, nCount, eKind});
    std::sort(BadRanges.begin(), BadRanges.end(), [](const BAD_RANGE& a, const BAD_RANGE& b) {
        return a.nFirstSector != b.nFirstSector ? a.nFirstSector < b.nFirstSector : a.eKind < b.eKind;
    });
    std::vector<BAD_RANGE> merged;
    for (const BAD_RANGE& r : BadRanges) {
        // The search runs from the back because a range of another kind may lie between two of the
        // same kind. The last one of this kind is enough: it reaches furthest of those merged so
        // far.
        auto it = std::find_if(merged.rbegin(), merged.rend(),
                               [&](const BAD_RANGE& m) { return m.eKind == r.eKind; });
        // Using >= also joins ranges that only touch: 10 with 5 sectors ends before 15, so a range
        // at 15 with 3 sectors makes it 10 with 8. The max keeps a longer range whole when the new
        // one lies inside it.
        if (it != merged.rend() && it->nFirstSector + it->nSectorCount >= r.nFirstSector) {
            it->nSectorCount =
                std::max(it->nFirstSector + it->nSectorCount, r.nFirstSector + r.nSectorCount) -
                it->nFirstSector;
            continue;
        }
        merged.push_back(r);
    }
    BadRanges.swap(merged);
}

const char* BadRangeKindName(BAD_RANGE::Kind e) {
    switch (e) {
    case BAD_RANGE::Unreadable:
        return "unreadable";
    case BAD_RANGE::WriteFailing:
        return "write-failing";
    case BAD_RANGE::Unstable:
        return "unstable";
    case BAD_RANGE::Mismatching:
        break;
    }
    return "mismatching";
}

// The order of the tests is the precedence when several findings hold: a card that vanished is
// "vanished" even if bad ranges were recorded before. Only fake capacity and bad sectors share a
// combined name. "no-errors" is reached only when every test above it has failed and the run was
// complete.
std::string VerdictKindName(const VERDICT& v) {
    if (v.bVanished)
        return "vanished";
    if (v.bStoppedStoring)
        return "stopped-storing";
    if (v.bDamaged)
        return "damaged";
    if (v.IsFake())
        return v.BadRanges.empty() ? "fake-capacity" : "fake-capacity-and-bad-sectors";
    if (!v.BadRanges.empty())
        return "bad-sectors";
    if (v.nOtherErrors || v.bPutBackFailed)
        return "errors";
    if (v.bNothingTested)
        return "not-tested";
    return v.bIncomplete ? "stopped" : "no-errors";
}

std::string EndedEarlyLine(const VERDICT& v) {
    if (v.bVanished || v.bStoppedStoring || v.bDamaged)
        return "The check could not go on from there: the rest of the card was not checked.";
    return "The check was stopped before it was complete.";
}

std::string VerdictText(const VERDICT& v) {
    std::vector<std::string> lines;
    // A sector size of 0 becomes 512 here, which also keeps the division below from dividing by
    // zero.
    const uint32_t nSector = v.nSectorSize ? v.nSectorSize : 512;
    if (v.bStoppedStoring)
        lines.push_back("The card stopped storing writes after " +
                        FormatCapacity(v.nStoppedStoringAfterBytes) +
                        " were written: nothing written since is kept — typical of a worn-out card that went "
                        "read-only.");
    // While the real size is open, nRealBytes is only a lower bound, so it is worded "at least",
    // and left out when it is 0.
    if (v.IsFake() && v.bRealSizeOpen) {
        std::string s = "The card does not hold the " + FormatCapacity(v.nClaimedBytes) +
                        " it claims: data written past its real end ";
        s += v.eFake == EFakeKind::Wraparound ? "comes back at lower sectors (wraparound)"
             : v.eFake == EFakeKind::Limbo    ? "is lost (limbo)"
                                              : "partly comes back at lower sectors and is partly lost "
                                                "(wraparound and limbo)";
        s += v.nRealBytes ? "; it holds at least " + FormatCapacity(v.nRealBytes) + ", but its real size"
                          : "; its real size";
        lines.push_back(s + " was not measured.");
    } else if (v.IsFake()) {
        // The first fake sector is the real size divided by the sector size: 8 GiB at 512 bytes
        // gives sector 16777216.
        std::string s = "The card holds only " + FormatCapacity(v.nRealBytes) + " of the " +
                        FormatCapacity(v.nClaimedBytes) + " it claims: data written from " +
                        SectorWord(nSector, false) + " " + U64(v.nRealBytes / nSector) + " on ";
        switch (v.eFake) {
        case EFakeKind::Wraparound:
            s += "comes back at sector " + U64(v.nAliasedToSector) + " (wraparound).";
            break;
        case EFakeKind::Limbo:
            s += "is lost (limbo).";
            break;
        default:
            s += "partly comes back at sector " + U64(v.nAliasedToSector) +
                 " and is partly lost (wraparound and limbo).";
            break;
        }
        lines.push_back(s);
    }
    // An entry with one place is a true range, and all its sectors are bad. A condensed one has to
    // say how many of the span's sectors are bad and in how many places.
    for (const SHOWN_RANGE& r : ShownBadRanges(v)) {
        const BAD_RANGE::Kind e = r.span.eKind;
        if (r.nPlaces == 1)
            lines.push_back(SectorSpan(r.span, nSector) + " " + KindSentence(e, r.nBadSectors == 1) + " (" +
                            BadRangeKindName(e) + ").");
        else
            lines.push_back(SectorSpan(r.span, nSector) + ": " + U64(r.nBadSectors) + " of them, in " +
                            U64(r.nPlaces) + " places, " + KindSentence(e, false) + " (" +
                            BadRangeKindName(e) + ").");
    }
    if (v.IsFake() && !v.BadRanges.empty())
        lines.push_back("The card is fake and has bad sectors besides.");
    if (v.bDamaged) {
        std::string s = "The card is damaged: an I/O error at " + SectorWord(nSector, false) + " " +
                        U64(v.nDamagedSector);
        if (v.nDamagedErrno)
            s += std::string(" (") + std::strerror(v.nDamagedErrno) + ")";
        lines.push_back(s + " kept the check from going on.");
    }
    if (v.bVanished) {
        char sz[48];
        std::snprintf(sz, sizeof sz, "%.1f MiB", double(v.nVanishedAfterBytes) / double(uint64_t(1) << 20));
        lines.push_back("The card stopped responding at " + SectorWord(nSector, false) + " " +
                        U64(v.nVanishedSector) + " after " + sz + " (removed, or its controller failed).");
    }
    if (v.nOtherErrors)
        lines.push_back(U64(v.nOtherErrors) + (v.nOtherErrors == 1 ? " error was" : " errors were") +
                        " seen that no bad range accounts for: the card cannot be called sound.");
    if (v.bPutBackFailed)
        lines.push_back("The data saved from the card could not all be put back: it stays in the journal.");
    // From here on, empty lines means that no finding was reported. The flag decides whether the
    // closing line about an early end is still needed; the stopped branch clears it because its
    // own sentence already says so.
    bool bStoppedLine = v.bIncomplete;
    if (lines.empty() && v.bNothingTested) {
        lines.push_back("Nothing was tested: not one byte of the card was written or read.");
    } else if (lines.empty() && v.bIncomplete) {
        // What a stopped run did not reach is unknown: nothing found so far is no pass.
        std::string s = "The check was stopped before it was complete";
        if (v.nCheckedBytes)
            s += ", after " + FormatCapacity(v.nCheckedBytes) + " of " + FormatCapacity(v.nClaimedBytes);
        lines.push_back(s + ": nothing wrong was found so far, and the rest of the card was not checked.");
        bStoppedLine = false;
    } else if (lines.empty()) {
        // The wording follows what the run really did: a run that only read or only wrote compared
        // nothing, so it must not claim that data read back as written.
        const char* pszHow =
            v.eChecked == VERDICT::EChecked::ReadOnly    ? " could be read (nothing was compared)"
            : v.eChecked == VERDICT::EChecked::WriteOnly ? " took the writes (nothing was read back)"
                                                         : " read back as written";
        const std::string strSize = FormatCapacity(v.nClaimedBytes);
        // Without a capacity check, a clean pass does not prove the claimed size, and the line
        // says so.
        if (!v.bCapacityChecked)
            lines.push_back("No errors: every sector of the " + strSize + pszHow +
                            ". This test does not check the capacity (the ADDRESS pattern or the capacity "
                            "probe does).");
        else if (v.eChecked == VERDICT::EChecked::ReadBack)
            lines.push_back("No errors: the card holds the " + strSize + " it claims.");
        else
            lines.push_back("No errors: the card holds the " + strSize + " it claims, and every sector" +
                            pszHow + ".");
    }
    if (bStoppedLine)
        lines.push_back(EndedEarlyLine(v));
    std::string strOut;
    for (const std::string& s : lines)
        strOut += (strOut.empty() ? "" : "\n") + s;
    return strOut;
}

// Optional findings appear as keys only when they apply, so a reader has to treat a missing key as
// "not seen". "checked" likewise appears only when the run was not a full read-back.
std::string VerdictJson(const VERDICT& v) {
    const uint32_t nSector = v.nSectorSize ? v.nSectorSize : 512;
    std::string s = "{\"verdict\":" + JsonString(VerdictKindName(v));
    s += ",\"claimed_bytes\":" + U64(v.nClaimedBytes);
    s += ",\"sector_size\":" + U64(nSector);
    // A run that tested nothing is reported as not complete, even if bIncomplete is not set.
    s += std::string(",\"complete\":") + (v.bIncomplete || v.bNothingTested ? "false" : "true");
    s += std::string(",\"capacity_checked\":") + (v.bCapacityChecked ? "true" : "false");
    if (v.eChecked != VERDICT::EChecked::ReadBack)
        s += std::string(",\"checked\":") +
             (v.eChecked == VERDICT::EChecked::ReadOnly ? "\"read-only\"" : "\"write-only\"");
    if (v.nOtherErrors)
        s += ",\"other_errors\":" + U64(v.nOtherErrors);
    if (v.bPutBackFailed)
        s += ",\"put_back_failed\":true";
    s += ",\"fake\":" + JsonString(FakeName(v.eFake));
    if (v.IsFake()) {
        s += ",\"real_bytes\":" + U64(v.nRealBytes);
        // With the real size open, real_sectors and aliased_to_sector are left out, so a lower
        // bound cannot be taken for a measured boundary. A limbo card has no alias to name either.
        if (v.bRealSizeOpen) {
            s += ",\"real_size_measured\":false"; // real_bytes is what was seen stored, no more
        } else {
            s += ",\"real_sectors\":" + U64(v.nRealBytes / nSector);
            if (v.eFake != EFakeKind::Limbo)
                s += ",\"aliased_to_sector\":" + U64(v.nAliasedToSector);
        }
    }
    s += ",\"bad_ranges\":[";
    // Lists the stored ranges one by one, not the condensed ones the text shows, so no position is
    // lost here.
    for (size_t i = 0; i < v.BadRanges.size(); ++i) {
        const BAD_RANGE& r = v.BadRanges[i];
        s += (i ? "," : "") + std::string("{\"first_sector\":") + U64(r.nFirstSector) +
             ",\"sectors\":" + U64(r.nSectorCount) + ",\"kind\":" + JsonString(BadRangeKindName(r.eKind)) +
             "}";
    }
    s += "]";
    // The errno is written even when it is 0, where the text leaves the reason out.
    if (v.bDamaged)
        s += ",\"damaged_sector\":" + U64(v.nDamagedSector) + ",\"errno\":" + std::to_string(v.nDamagedErrno);
    if (v.bStoppedStoring)
        s += ",\"stopped_storing_after_bytes\":" + U64(v.nStoppedStoringAfterBytes);
    if (v.bVanished)
        s += ",\"vanished_sector\":" + U64(v.nVanishedSector) +
             ",\"vanished_after_bytes\":" + U64(v.nVanishedAfterBytes);
    s += ",\"text\":" + JsonString(VerdictText(v)) + "}";
    return s;
}
