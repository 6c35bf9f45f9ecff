/*
 * Turns what was measured on a card into label and value facts, their plain text, a SHA-256 of
 * that text and an HTML page. SessionCheckResult gathers the results recorded in this run of the
 * program into a CARD_CHECK_RESULT, BuildCertificate words such a result as facts and hashes them,
 * and CertificateHtml renders the finished certificate. The hash covers the exact bytes of the
 * facts' text, so another label, order or wording gives another hash for the same measurements.
 */
#include "check/Certificate.h"

#include "capacity/CapacityRecord.h"
#include "check/SessionResults.h"
#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nettle/sha2.h>

namespace {

std::string Fixed(double d, int nDecimals) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "%.*f", nDecimals, d);
    return sz;
}

// nDigits is a minimum width: Hex(3, 2) gives "0x03", while a larger number keeps all its digits.
std::string Hex(uint32_t n, int nDigits) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%0*X", nDigits, n);
    return sz;
}

std::string Utc(std::chrono::system_clock::time_point t) {
    const std::time_t n = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&n, &tm);
    char sz[40];
    std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return sz;
}

std::string OrUnknown(const std::string& s) {
    return s.empty() ? "not given by the device" : s;
}

// Works byte by byte in one pass, so the "&" of an entity just written is not escaped again, and
// the bytes of a multi-byte UTF-8 character pass through unchanged.
std::string HtmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Several values of one label (bad ranges, slow regions) as one line: a fact is one line.
std::string Joined(const std::vector<std::string>& v, const std::string& strNone) {
    if (v.empty())
        return strNone;
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : "; ") + x;
    return s;
}

} // namespace

std::string Sha256Hex(const std::string& strBytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Nettle takes the length before the data. The length comes from the string, so a zero byte
    // inside it is hashed too.
    sha256_update(&ctx, strBytes.size(), reinterpret_cast<const uint8_t*>(strBytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

CERTIFICATE BuildCertificate(const CARD_CHECK_RESULT& r, const std::string& strVersion) {
    CERTIFICATE c;
    // Facts enter only here, so the table and the hashed text use the same OneLine value. The
    // order of the Add calls is the order of the facts.
    auto Add = [&c](const std::string& strLabel, const std::string& strValue) {
        c.facts.emplace_back(strLabel, OneLine(strValue));
    };
    const VERDICT& v = r.verdict;
    Add("Card", r.strDisk.empty() ? r.strDrive : r.strDisk);
    Add("Maker", OrUnknown(r.identity.strVendor));
    Add("Model", OrUnknown(r.identity.strProduct));
    Add("Firmware", OrUnknown(r.identity.strRevision));
    Add("Serial number", OrUnknown(r.identity.strSerial));
    if (r.card.bCid) {
        Add("CID maker", Hex(r.card.nMakerId, 2) + " (" + CardMakerName(r.card.nMakerId) + ")");
        Add("CID OEM", r.card.strOem);
        Add("CID product", r.card.strProduct);
        // The revision holds two four-bit numbers: 0x12 is printed as "1.2".
        Add("CID revision",
            std::to_string(r.card.nRevision >> 4) + "." + std::to_string(r.card.nRevision & 15));
        Add("CID serial", Hex(r.card.nSerial, 8));
        // The month is padded to two digits: year 2021 and month 3 give "2021-03".
        Add("CID manufactured", std::to_string(r.card.nYear) + "-" + (r.card.nMonth < 10 ? "0" : "") +
                                    std::to_string(r.card.nMonth));
    } else {
        Add("Card registers", r.card.bFound ? "CID not visible" : "not visible (not a native SD/MMC slot)");
    }
    Add("Claimed capacity",
        r.nClaimedBytes ? FormatCapacity(r.nClaimedBytes) + " (" + std::to_string(r.nClaimedBytes) + " bytes)"
                        : "not read");
    // Starts from the weakest statement. A fake whose real size is open has to be tested first, or
    // the next branch would print nRealBytes as if it had been measured. The claimed size is
    // confirmed only when capacity was checked and the card neither vanished, stopped storing nor
    // left the check incomplete.
    std::string strVerified = "not verified";
    if (r.bJudged && v.IsFake() && v.bRealSizeOpen)
        strVerified = "fake capacity, real size not measured";
    else if (r.bJudged && v.IsFake())
        strVerified =
            FormatCapacity(v.nRealBytes) + " (" + std::to_string(v.nRealBytes) + " bytes): fake capacity";
    else if (r.bJudged && v.bCapacityChecked && !v.bVanished && !v.bStoppedStoring && !v.bIncomplete)
        strVerified = FormatCapacity(r.nClaimedBytes) + ": holds what it claims";
    Add("Verified capacity", strVerified);
    std::vector<std::string> bad, unstable;
    if (r.bJudged)
        for (const SHOWN_RANGE& s : ShownBadRanges(v)) {
            // The last sector is inclusive: a span starting at 100 with 8 sectors ends at 107 and
            // is printed as "100-107", while a single sector is printed without a dash.
            const uint64_t nLast = s.span.nFirstSector + s.span.nSectorCount - 1;
            std::string strRange = std::to_string(s.span.nFirstSector) +
                                   (nLast != s.span.nFirstSector ? "-" + std::to_string(nLast) : "") + " (" +
                                   std::to_string(s.nBadSectors) + " " +
                                   SectorWord(v.nSectorSize, s.nBadSectors != 1) +
                                   (s.nPlaces > 1 ? " in " + std::to_string(s.nPlaces) + " places" : "") +
                                   ", " + BadRangeKindName(s.span.eKind) + ")";
            (s.span.eKind == BAD_RANGE::Unstable ? unstable : bad).push_back(strRange);
        }
    // An empty list can mean two things, and the wording keeps them apart: "none found" is said
    // only of a judged card.
    const std::string strNoRanges = r.bJudged ? "none found" : "not checked";
    Add("Bad ranges", Joined(bad, strNoRanges));
    Add("Unstable ranges", Joined(unstable, strNoRanges));
    std::vector<std::string> slow;
    // Regions of the surface test come first, then those of the speed run. "none found" needs at
    // least one of the two runs.
    for (const SLOW_REGION& s : r.surface.SlowRegions)
        slow.push_back(SlowRegionLine(s));
    for (const SLOW_REGION& s : r.speedSlowRegions)
        slow.push_back(SlowRegionLine(s));
    Add("Slow regions", Joined(slow, r.bSurface || r.bSpeed ? "none found" : "not timed"));
    if (r.bSpeed) {
        // A negative mean stands for no measurement; zero is printed as a speed.
        Add("Read speed",
            r.dReadMean >= 0 ? Fixed(r.dReadMean, 2) + " MB/s (MB = 1048576 bytes)" : "not measured");
        Add("Write speed",
            r.dWriteMean >= 0 ? Fixed(r.dWriteMean, 2) + " MB/s (MB = 1048576 bytes)" : "not measured");
        // This figure is labelled in units of 1000000 bytes and the two means above in units of
        // 1048576, so the numbers do not compare directly: 10.00 of the larger unit is about 10.49
        // of the smaller.
        Add("Sustained sequential write",
            r.figures.dSeqWriteMean >= 0 ? Fixed(r.figures.dSeqWriteMean, 2) + " MB/s (MB = 1000000 bytes)"
                                         : "not measured");
        std::vector<std::string> met, missed;
        for (const CLASS_VERDICT& cv : r.classes)
            if (cv.bMeasured)
                (cv.bMeets ? met : missed).push_back(cv.strClass);
        // A run that measured nothing the classes are judged on (it was not asked to) meets none
        // and misses none: it did not judge them.
        const std::string strNone = met.empty() && missed.empty() ? "not judged" : "none";
        Add("Classes the figures meet", Joined(met, strNone));
        Add("Classes the figures miss", Joined(missed, strNone));
        const std::string strClaims = ClaimedClasses(r.card);
        Add("Classes the card claims", strClaims.empty() ? "not visible" : strClaims);
        Add("Claims against the figures", Joined(r.claims, "nothing to compare"));
    } else {
        Add("Speed", "not measured");
    }
    std::string strVerdict;
    if (r.bJudged)
        strVerdict = VerdictText(v);
    for (const std::string& e : r.errors)
        strVerdict += (strVerdict.empty() ? "" : " ") + e;
    // Only the capacity and the surface can show a card genuine: speed figures alone do not.
    const bool bUnjudged = !r.bJudged && r.eOutcome != ECheckOutcome::CouldNotStart;
    Add("Verdict", bUnjudged ? "not judged: neither its capacity nor its surface was checked" +
                                   (strVerdict.empty() ? std::string() : ". " + strVerdict)
                             : std::string(CheckOutcomeName(r.eOutcome)) + ": " + strVerdict);
    std::string strHow = r.strMethod;
    if (r.bSpeed)
        strHow += strHow.empty() ? "speed test" : ", speed test";
    if (strHow.empty())
        strHow = "none";
    Add("Tests run", strHow);
    // Equal times, as a single recorded run gives, are printed as one time instead of a period.
    Add("Checked", r.tEnd > r.tStart ? Utc(r.tStart) + " to " + Utc(r.tEnd) : Utc(r.tEnd));
    Add("Checked with", "Vornik " + strVersion);
    // Has to come after the last Add: a fact added later would show in the table but be absent
    // from the text and its hash.
    for (const auto& [strLabel, strValue] : c.facts)
        c.strFactsText += strLabel + ": " + strValue + "\n";
    c.strSha256 = Sha256Hex(c.strFactsText);
    return c;
}

// Shows the facts twice, as a table for reading and as the hashed text. Escaping serves the markup
// only: the hash is of the unescaped text, which is what a browser displays. The digest needs no
// escaping, being hex digits.
std::string CertificateHtml(const CERTIFICATE& c) {
    std::string s = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Card certificate</title>"
                    "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
                    "td{border:1px solid #888;padding:4px 8px;vertical-align:top}"
                    "pre{white-space:pre-wrap;font-size:80%}</style></head><body>\n"
                    "<h1>Card certificate</h1>\n<table>\n";
    for (const auto& [strLabel, strValue] : c.facts)
        s += "<tr><td><b>" + HtmlEscape(strLabel) + "</b></td><td>" + HtmlEscape(strValue) + "</td></tr>\n";
    // In a fixed-width face: a proportional one may set "ff" or "fi" of the digits as a ligature,
    // and a hash copied from the PDF would then not compare.
    s += "</table>\n<p>SHA-256 of the facts: <b><code>" + c.strSha256 +
         "</code></b></p>\n<p>The facts below, as the hash covers them (one \"label: value\" line each, "
         "ending in a "
         "line feed): a copy whose facts give another hash has been changed.</p>\n<pre id=\"facts\">" +
         HtmlEscape(c.strFactsText) + "</pre>\n</body></html>\n";
    return s;
}

// Looks the card up by the identity it has now, then folds up to three recorded results into one.
// A surface result supplies the verdict where there is one, otherwise the capacity result does;
// speed adds its figures in either case. out keeps its old content when the card cannot be read or
// has no results.
bool SessionCheckResult(const std::string& strDrive, CARD_CHECK_RESULT& out) {
    const std::string strDisk = GetWholeDisk(strDrive);
    if (strDisk.empty())
        return false;
    const std::optional<SESSION_CARD_ID> id = ReadSessionCardId(strDisk);
    if (!id)
        return false;
    const std::optional<SESSION_CARD_RESULTS> found = FindSessionResults(*id);
    if (!found)
        return false;
    out = CARD_CHECK_RESULT();
    out.strDrive = strDrive;
    out.strDisk = strDisk;
    out.nClaimedBytes = id->identity.nSize;
    out.identity = id->identity;
    out.card = id->card;
    // Starts at the best outcome; the steps below only replace it with Faulty or Stopped. With
    // just a speed run it may stay Genuine, but bJudged is then false and BuildCertificate prints
    // "not judged".
    out.eOutcome = ECheckOutcome::Genuine;
    std::vector<std::chrono::system_clock::time_point> times;
    std::vector<std::string> methods;
    const SESSION_CAPACITY* pCapacity = found->capacity ? &*found->capacity : nullptr;
    if (const auto& surface = found->surface) {
        // The surface test's verdict, with the capacity a probe of this session established when
        // the test itself did not check it (a test of one byte value cannot).
        out.bJudged = true;
        out.bSurface = true;
        out.surface = surface->summary;
        out.verdict = DiagVerdict(surface->summary);
        out.strSurfaceOutcome = surface->eOutcome == DIAG_FINISHED          ? "finished"
                                : surface->eOutcome == DIAG_ABORTED         ? "aborted"
                                : surface->eOutcome == DIAG_ENDED_BY_ERRORS ? "ended-by-errors"
                                                                            : "vanished";
        // RecordSurfaceSession stamps a surface result and the capacity taken from it with one
        // time value. Equal times therefore mark a capacity that came from this very test and must
        // not be listed as a second method.
        const bool bOwnCapacity = pCapacity && pCapacity->eMethod == ECapacityMethod::AddressSurfaceTest &&
                                  pCapacity->tWhen == surface->tWhen;
        if (pCapacity && !bOwnCapacity && !out.verdict.bCapacityChecked) {
            const VERDICT& c = pCapacity->verdict;
            // A probe that did not finish does not count as a capacity check, so the claimed size
            // is not confirmed on its strength.
            out.verdict.bCapacityChecked = c.bCapacityChecked && !c.bIncomplete;
            out.verdict.eFake = c.eFake;
            out.verdict.nRealBytes = c.nRealBytes;
            out.verdict.nAliasedToSector = c.nAliasedToSector;
            methods.push_back(CapacityMethodText(pCapacity->eMethod));
            times.push_back(pCapacity->tWhen);
        }
        methods.push_back(surface->bKeepData ? "surface test keeping the data"
                                             : "surface test erasing the card");
        times.push_back(surface->tWhen);
        if (surface->eOutcome == DIAG_ENDED_BY_ERRORS || surface->eOutcome == DIAG_VANISHED)
            out.eOutcome = ECheckOutcome::Faulty;
        else if (surface->eOutcome == DIAG_ABORTED)
            out.eOutcome = ECheckOutcome::Stopped;
        if (!surface->summary.strKeepError.empty())
            out.errors.push_back(surface->summary.strKeepError);
    } else if (pCapacity) {
        out.bJudged = true;
        out.bProbe = pCapacity->eMethod == ECapacityMethod::Probe;
        out.verdict = pCapacity->verdict;
        methods.push_back(CapacityMethodText(pCapacity->eMethod));
        times.push_back(pCapacity->tWhen);
        if (out.verdict.bIncomplete)
            out.eOutcome = ECheckOutcome::Stopped;
    }
    // Runs after either branch, so errors outweigh an early end: an aborted surface test that had
    // already found errors becomes Faulty, not Stopped.
    if (out.bJudged && out.verdict.HasErrors())
        out.eOutcome = ECheckOutcome::Faulty;
    if (const auto& speed = found->speed) {
        const SPEED_RESULT& s = speed->result;
        out.bSpeed = true;
        out.figures = s.figures;
        if (s.bHaveRange) {
            out.dReadMean = s.stats.dAvgRead;
            out.dWriteMean = s.stats.dAvgWrite;
            out.speedSlowRegions = s.stats.SlowRegions;
        }
        if (s.bClasses) {
            out.classes = s.verdicts;
            out.claims = s.claimLines;
        }
        // An error makes the outcome Faulty whatever it was. A stop changes only Genuine, so it
        // cannot hide a fault found earlier.
        if (!s.strError.empty()) {
            out.errors.push_back(s.strError);
            out.eOutcome = ECheckOutcome::Faulty;
        } else if (s.bStopped && out.eOutcome == ECheckOutcome::Genuine) {
            out.eOutcome = ECheckOutcome::Stopped;
        }
        times.push_back(speed->tWhen);
    }
    if (times.empty())
        return false;
    // A speed run adds no method, so with speed alone strMethod stays empty and BuildCertificate
    // writes only "speed test".
    std::string strMethod;
    for (const std::string& m : methods)
        strMethod += (strMethod.empty() ? "" : ", ") + m;
    if (!strMethod.empty())
        out.strMethod = strMethod + " in this session of the window";
    // Each time is when a run was recorded, not when it began. The list must not be empty here, as
    // there would be no element to dereference.
    out.tStart = *std::min_element(times.begin(), times.end());
    out.tEnd = *std::max_element(times.begin(), times.end());
    return true;
}
