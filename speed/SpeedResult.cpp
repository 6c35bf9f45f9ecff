/*
 * Gathers what an ended speed run measured into one record and words that record as JSON, text
 * lines, log lines, a closing line and an HTML report. MakeSpeedResult must run first; the
 * formatters only read the record and do no measuring or judging of their own. The flags
 * bHaveRange, bRandomIo and bClasses decide which parts appear, so a formatter tests the flag
 * before using the fields behind it. Negative figures mean "not measured" and are worded as that
 * or as null.
 */
#include "speed/SpeedResult.h"

#include "common/Json.h"
#include "common/SlowRegions.h"
#include "device/CardRegisters.h"
#include "speed/SpeedTest.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// to_chars ignores the locale, so the decimal sign stays a point as JSON requires; printf could
// put a comma there. A number too long for the buffer becomes "0".
std::string Num(double d, int nDecimals) {
    char sz[64];
    auto r = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::fixed, nDecimals);
    return r.ec == std::errc() ? std::string(sz, r.ptr) : "0";
}

// Zero counts as a measurement and stays a number; only a figure below it turns into null.
std::string OrNull(double d, int nDecimals) {
    return d >= 0 ? Num(d, nDecimals) : std::string("null");
}

// MB/s per MiB position as a JSON array; positions the run did not reach are 0.
std::string Series(const std::vector<double>& rates) {
    std::string s = "[";
    // The rates 12.5 and 0 give "[12.500,0.000]", and an empty vector gives "[]".
    for (size_t k = 0; k < rates.size(); ++k)
        s += (k ? "," : "") + Num(rates[k], 3);
    return s + "]";
}

} // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// the included header is what lets other files link to it.
const char* const kSpeedStoppedLine = "Stopped: the figures cover what was measured until then.";

SPEED_RESULT MakeSpeedResult(const SpeedTestParam& param, uint32_t nCode, bool bStopped, bool bClasses,
                             int nMediumMiB, const std::string& strOpenError) {
    SPEED_RESULT r;
    r.strDrive = param.strDrive;
    r.bDirect = param.bDirect == 1;
    if (param.pPacketResults)
        r.packets = *param.pPacketResults;
    r.nMediumMiB = nMediumMiB;
    // Both arrays must hold nRangeArrayCount values. They are copied into the record's own
    // vectors, which therefore do not depend on the run's buffers.
    if (param.bRangeRan && param.pRangeRead && param.pRangeWrite) {
        const uint32_t n = param.nRangeArrayCount;
        r.rangeRead.assign(param.pRangeRead.get(), param.pRangeRead.get() + n);
        r.rangeWrite.assign(param.pRangeWrite.get(), param.pRangeWrite.get() + n);
        // When no statistics can be made, this is false although the vectors are filled. Readers
        // must go by bHaveRange, not by whether the vectors are empty.
        r.bHaveRange = ComputeSpeedStatistics(r.rangeRead.data(), r.rangeWrite.data(), n, r.stats);
    }
    r.bRandomIo = param.bRandomIo == 1;
    r.randomIo = param.randomIoResult;
    // A request to judge the classes is dropped when the run had no random transfers, so bClasses
    // implies bRandomIo in every record made here.
    r.bClasses = bClasses && r.bRandomIo;
    r.figures = param.figures;
    if (r.bClasses) {
        // Needs r.figures, so it has to stay below the copy of the figures. Without bClasses the
        // verdicts and claims stay empty.
        r.verdicts = JudgeSpeedClasses(r.figures);
        r.strCardClaims = ClaimedClasses(param.card);
        r.claimLines = CompareCardClaims(param.card, &r.figures);
    }
    r.bStopped = bStopped;
    r.nCode = nCode;
    // The medium's own words are preferred; the errno text stands in when it gave none. Codes 0
    // and 1 set no error unless one of them is this code.
    if (nCode == SPEED_DONE_NO_DISK)
        r.strError = "cannot open " + param.strDrive + " for the full range test: " +
                     (strOpenError.empty() ? std::string(std::strerror(param.nErrno)) : strOpenError);
    else if (nCode > 1)
        r.strError = SpeedErrorText(param, nCode);
    // The run's own failure takes precedence; an error of the random transfers is reported only
    // when there is no other.
    if (r.strError.empty())
        r.strError = r.randomIo.strError;
    return r;
}

// "range" is present in every object and null without figures, while "iops" and the class keys are
// left out when the run was not asked for them. A reader of the JSON has to handle both forms.
std::string SpeedResultJson(const SPEED_RESULT& r) {
    std::string s = "{\"drive\":" + JsonString(r.strDrive) + ",\"mode\":\"" +
                    (r.bDirect ? "direct" : "file") + "\",\"packets\":[";
    for (int i = 0; i < PACKET_COUNT; ++i)
        s += std::string(i ? "," : "") + "{\"bytes\":" + std::to_string(g_packetSizes[i].nBytes) +
             ",\"read\":" + Num(r.packets.Read(i), 3) + ",\"write\":" + Num(r.packets.Write(i), 3) +
             ",\"timed_bytes\":{\"read\":" + std::to_string(r.packets.nReadBytes[i]) +
             ",\"write\":" + std::to_string(r.packets.nWriteBytes[i]) + "}}";
    s += "],\"range\":";
    if (r.bHaveRange) {
        const SPEED_STATISTICS& st = r.stats;
        s += "{\"positions\":" + std::to_string(r.rangeRead.size()) +
             ",\"read\":{\"min\":" + Num(st.dMinRead, 3) + ",\"max\":" + Num(st.dMaxRead, 3) +
             ",\"mean\":" + Num(st.dAvgRead, 3) + "},\"write\":{\"min\":" + Num(st.dMinWrite, 3) +
             ",\"max\":" + Num(st.dMaxWrite, 3) + ",\"mean\":" + Num(st.dAvgWrite, 3) +
             "},\"per_mib\":{\"read\":" + Series(r.rangeRead) + ",\"write\":" + Series(r.rangeWrite) +
             "},\"slow_regions\":" + SlowRegionsJson(st.SlowRegions) + "}";
    } else {
        s += "null";
    }
    if (r.bRandomIo) {
        // Indexed by test number, so the order must follow the RIO_ constants; a swapped pair
        // would put figures under the wrong key without any error.
        static const char* const kKeys[RIO_TEST_COUNT] = {"read_qd1", "read_qd32", "write_qd1", "write_qd32"};
        s += ",\"iops\":{";
        for (int t = 0; t < RIO_TEST_COUNT; ++t)
            s += std::string(t ? "," : "") + "\"" + kKeys[t] +
                 "\":" + (r.randomIo.Measured(t) ? Num(r.randomIo.dIops[t], 1) : std::string("null"));
        s += "}";
    }
    if (r.bClasses) {
        // Mean and slowest stretch are tested separately, so one can be null beside a number for
        // the other.
        s += ",\"sequential_write\":{\"mean\":" + OrNull(r.figures.dSeqWriteMean, 3) +
             ",\"min_4mib\":" + OrNull(r.figures.dSeqWriteMin, 3) +
             "},\"classes\":" + ClassVerdictsJson(r.verdicts) +
             ",\"class_note\":" + JsonString(kClassEstimateNote) +
             ",\"card_claims\":" + JsonString(r.strCardClaims) + ",\"card_comparison\":[";
        for (size_t i = 0; i < r.claimLines.size(); ++i)
            s += (i ? "," : "") + JsonString(r.claimLines[i]);
        s += "]";
    }
    s += std::string(",\"stopped\":") + (r.bStopped ? "true" : "false") +
         ",\"code\":" + std::to_string(r.nCode) + ",\"error\":" + JsonString(r.strError) + "}";
    return s;
}

// A mean of 18.2 with a negative minimum gives "18.20 MB/s, slowest 4 MiB not measured".
std::string SustainedWriteLine(const SPEED_FIGURES& f) {
    return "Sustained sequential write (MB = 1000000 bytes): " +
           (f.dSeqWriteMean >= 0 ? Num(f.dSeqWriteMean, 2) + " MB/s" : std::string("not measured")) +
           ", slowest 4 MiB " +
           (f.dSeqWriteMin >= 0 ? Num(f.dSeqWriteMin, 2) + " MB/s" : std::string("not measured"));
}

std::vector<std::string> SpeedClassLines(const SPEED_RESULT& r) {
    std::vector<std::string> lines;
    if (!r.bClasses)
        return lines;
    lines.push_back(SustainedWriteLine(r.figures));
    lines.push_back(std::string("Card classes. ") + kClassEstimateNote);
    for (const std::string& strLine : FormatClassVerdicts(r.verdicts))
        lines.push_back("  " + strLine);
    for (const std::string& strLine : r.claimLines)
        lines.push_back(strLine);
    return lines;
}

std::vector<std::string> SpeedResultLines(const SPEED_RESULT& r) {
    std::vector<std::string> lines;
    lines.push_back("Data packet transfer speed (MB = 1000000 bytes)");
    lines.push_back("  size        read          write");
    for (int i = 0; i < PACKET_COUNT; ++i) {
        char sz[128];
        // The fixed widths keep the columns under the heading line above. The strings made by
        // FormatSpeed live until the end of this statement, so their c_str pointers are valid
        // during the call.
        std::snprintf(sz, sizeof sz, "  %-6s %14s %14s", g_packetSizes[i].pszChartLabel,
                      FormatSpeed(r.packets.Read(i)).c_str(), FormatSpeed(r.packets.Write(i)).c_str());
        lines.push_back(sz);
    }
    if (r.bHaveRange) {
        const SPEED_STATISTICS& st = r.stats;
        lines.push_back("Full range transfer speed over " + std::to_string(r.rangeRead.size()) +
                        " MiB (MB = 1048576 bytes)");
        lines.push_back("  Max. Speed  read " + FormatSpeed(st.dMaxRead) + "  write " +
                        FormatSpeed(st.dMaxWrite));
        lines.push_back("  Min. Speed  read " + FormatSpeed(st.dMinRead) + "  write " +
                        FormatSpeed(st.dMinWrite));
        lines.push_back("  Avg. Speed  read " + FormatSpeed(st.dAvgRead) + "  write " +
                        FormatSpeed(st.dAvgWrite));
        // The heading is added only when at least one region follows it.
        if (!st.SlowRegions.empty())
            lines.push_back("Slow regions (below a third of the median)");
        for (const SLOW_REGION& region : st.SlowRegions)
            lines.push_back("  " + SlowRegionLine(region));
    }
    if (r.bRandomIo) {
        lines.push_back("Random 4 KiB transfers (IOPS)");
        for (int t = 0; t < RIO_TEST_COUNT; ++t)
            lines.push_back(
                std::string("  ") + RandomIoTestName(t) +
                (t == RIO_READ_Q1 || t == RIO_WRITE_Q1 ? "   " : "  ") +
                (r.randomIo.Measured(t) ? Num(r.randomIo.dIops[t], 0) : std::string("not measured")));
        if (!r.randomIo.strNotice.empty())
            lines.push_back("  " + r.randomIo.strNotice);
    }
    // Gives no lines when the classes were not judged, so no test is needed here.
    for (const std::string& strLine : SpeedClassLines(r))
        lines.push_back(strLine);
    return lines;
}

std::vector<std::string> SpeedLogLines(const SPEED_RESULT& r) {
    std::vector<std::string> lines;
    // -1 means no size with a figure above zero yet. It is tested before the comparison, so the
    // results are not read at index -1. The comparison is strict, so on a tie the earlier size
    // stays: reads of 0, 20, 35 and 35 pick index 2.
    int nRead = -1, nWrite = -1;
    for (int i = 0; i < PACKET_COUNT; ++i) {
        if (r.packets.Read(i) > 0.0 && (nRead < 0 || r.packets.Read(i) > r.packets.Read(nRead)))
            nRead = i;
        if (r.packets.Write(i) > 0.0 && (nWrite < 0 || r.packets.Write(i) > r.packets.Write(nWrite)))
            nWrite = i;
    }
    // Needs both a read and a write figure; with only one of them the line is left out.
    if (nRead >= 0 && nWrite >= 0)
        lines.push_back("Data packet test (MB = 1000000 bytes): fastest read " +
                        FormatSpeed(r.packets.Read(nRead)) + " (" + g_packetSizes[nRead].pszChartLabel +
                        "), fastest write " + FormatSpeed(r.packets.Write(nWrite)) + " (" +
                        g_packetSizes[nWrite].pszChartLabel + ")");
    if (r.bHaveRange) {
        // Over the positions read and written back: a run that ended early did not measure the rest.
        double dRead = 0.0, dWrite = 0.0;
        size_t nMeasured = 0;
        // The write figure decides whether a position counts, so one that was read but not written
        // enters neither mean. With 40 of 100 positions written, both sums are divided by 40.
        for (size_t k = 0; k < r.rangeWrite.size(); ++k)
            if (r.rangeWrite[k] > 0.0) {
                dRead += r.rangeRead[k];
                dWrite += r.rangeWrite[k];
                ++nMeasured;
            }
        // A complete run reads "over 30436 MiB", a shortened one "over the 1234 of 30436 MiB
        // measured".
        const std::string strOver = nMeasured == r.rangeWrite.size()
                                        ? "over " + std::to_string(nMeasured) + " MiB"
                                        : "over the " + std::to_string(nMeasured) + " of " +
                                              std::to_string(r.rangeWrite.size()) + " MiB measured";
        // Also keeps the means from dividing by zero when no position was written.
        if (nMeasured > 0)
            lines.push_back("Full range test (MB = 1048576 bytes) " + strOver + ": mean read " +
                            FormatSpeed(dRead / double(nMeasured)) + ", mean write " +
                            FormatSpeed(dWrite / double(nMeasured)));
        for (const SLOW_REGION& region : r.stats.SlowRegions)
            lines.push_back(SlowRegionLine(region));
    }
    if (r.bClasses) {
        lines.push_back(SustainedWriteLine(r.figures));
        std::string strMet;
        // Tells a card that met nothing ("none") from a run that lacked the figures to judge any
        // class.
        bool bAnyJudged = false;
        for (const CLASS_VERDICT& v : r.verdicts) {
            bAnyJudged = bAnyJudged || v.bMeasured;
            // Only bMeets is tested, so it must be false in a verdict that was not measured.
            if (v.bMeets)
                strMet += (strMet.empty() ? "" : " ") + v.strClass;
        }
        if (!bAnyJudged)
            lines.push_back("Card classes not judged: the run did not measure the figures they need.");
        else
            lines.push_back("Card classes met: " + (strMet.empty() ? std::string("none") : strMet) + ". " +
                            kClassEstimateNote);
    }
    return lines;
}

// The error is tested first, so a run that was both stopped and failed ends with the reason for
// the failure.
std::string SpeedEndLine(const SPEED_RESULT& r) {
    if (!r.strError.empty())
        return r.strError;
    if (r.bStopped)
        return kSpeedStoppedLine;
    return "Speed test finished.";
}

std::string BuildSpeedReport(const std::string& strTitle, const SPEED_REPORT_FILES& files,
                             const SPEED_RESULT& r) {
    // The report has a range summary in any case, so without range figures it gets default
    // statistics. The null pointer is what leaves out the class section.
    return BuildSpeedReport(strTitle, files, r.packets, r.bHaveRange ? r.stats : SPEED_STATISTICS{},
                            r.bClasses ? &r.figures : nullptr);
}
