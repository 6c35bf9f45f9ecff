/*
 * Turns the result of a surface test into closing lines for people and one JSON object for
 * programs. Both forms take their verdict from DiagVerdict, which adjusts a copy, so the caller's
 * summary stays unchanged. The JSON embeds the same text and bad-sector line that the text form
 * builds, so the two cannot disagree.
 */
#include "diagnose/DiagSummary.h"

#include "common/Json.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

std::string U64(uint64_t n) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%" PRIu64, n);
    return sz;
}

} // namespace

std::string BadSectorsLine(const VERDICT& verdict) {
    std::string s;
    for (const SHOWN_RANGE& shown : ShownBadRanges(verdict)) {
        const BAD_RANGE& r = shown.span;
        s += s.empty() ? "Bad " + SectorWord(verdict.nSectorSize, true) + ": " : ", ";
        s += U64(r.nFirstSector);
        // The end is inclusive: first sector 9000 with a count of 3 prints 9000 to 9002. A single
        // sector prints no end.
        if (r.nSectorCount > 1)
            s += "\u2013" + U64(r.nFirstSector + r.nSectorCount - 1);
        // The count comes from nBadSectors, not from the span's length, as one shown span may
        // stand for several places.
        s += " (" + U64(shown.nBadSectors) + (shown.nBadSectors == 1 ? " sector, " : " sectors, ");
        if (shown.nPlaces > 1)
            s += "in " + U64(shown.nPlaces) + " places, ";
        s += std::string(BadRangeKindName(r.eKind)) + ")";
    }
    return s.empty() ? s : s + ".";
}

VERDICT DiagVerdict(const DIAG_SUMMARY& summary) {
    VERDICT v = summary.verdict;
    if (summary.nBytesWritten == 0 && summary.nBytesRead == 0)
        v.bNothingTested = true;
    // Reads of the capacity check are part of nBytesRead, so the subtraction cannot wrap. Repeated
    // cycles read the same sectors again, hence the cap: 2500 bytes read of 1000 claimed count as
    // 1000 checked.
    if (v.bIncomplete)
        v.nCheckedBytes = std::min(summary.nBytesRead - summary.nCapacityCheckBytesRead, v.nClaimedBytes);
    return v;
}

std::string DiagSummaryText(const DIAG_SUMMARY& summary) {
    const VERDICT v = DiagVerdict(summary);
    std::string strOut;
    auto Add = [&](const std::string& s) {
        if (!s.empty())
            strOut += (strOut.empty() ? "" : "\n") + s;
    };
    if (v.BadRanges.empty()) {
        Add(VerdictText(v));
    } else {
        // The bad ranges as one line of their own; the rest of the verdict as its own sentences.
        VERDICT rest = v;
        // With its ranges and early end removed, the copy yields text only if other errors remain;
        // otherwise VerdictText could report no errors right above the bad sectors. The early end
        // is then added once, after them.
        rest.BadRanges.clear();
        rest.bIncomplete = false;
        if (rest.HasErrors())
            Add(VerdictText(rest));
        Add(BadSectorsLine(v));
        if (v.bIncomplete)
            Add(EndedEarlyLine(v));
    }
    if (summary.bLooksFake)
        Add("Every block from " + SectorWord(v.nSectorSize, false) + " " + U64(summary.nLooksFakeFromSector) +
            " to the end failed: the card looks like fake capacity. The ADDRESS test pattern or "
            "`vornik-cli probe` tells for sure.");
    if (!summary.strKeepError.empty())
        Add(summary.strKeepError);
    for (const SLOW_REGION& r : summary.SlowRegions)
        Add(SlowRegionLine(r));
    return strOut;
}

std::string DiagSummaryJson(const DIAG_SUMMARY& summary, const std::string& strOutcome,
                            const std::string& strPattern, const std::vector<std::string>& errorTexts) {
    std::string s = "{\"outcome\":" + JsonString(strOutcome) + ",\"pattern\":" + JsonString(strPattern);
    s += ",\"errors\":" + U64(errorTexts.size()) + ",\"error_reports\":[";
    for (size_t i = 0; i < errorTexts.size(); ++i)
        s += (i ? "," : "") + JsonString(errorTexts[i]);
    s += "],\"bytes_written\":" + U64(summary.nBytesWritten) + ",\"bytes_read\":" + U64(summary.nBytesRead);
    s += std::string(",\"looks_fake\":") + (summary.bLooksFake ? "true" : "false");
    // The sector key is present only when looks_fake is true, so a reader must not expect it
    // otherwise.
    if (summary.bLooksFake)
        s += ",\"looks_fake_from_sector\":" + U64(summary.nLooksFakeFromSector);
    s += ",\"slow_regions\":" + SlowRegionsJson(summary.SlowRegions);
    s += ",\"bad_sectors\":" + JsonString(BadSectorsLine(summary.verdict));
    s += ",\"summary\":" + JsonString(DiagSummaryText(summary));
    s += ",\"verdict\":" + VerdictJson(DiagVerdict(summary)) + "}";
    return s;
}
