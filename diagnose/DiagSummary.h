#pragma once

#include "capacity/Verdict.h"
#include "common/SlowRegions.h"

#include <cstdint>
#include <string>
#include <vector>

// What a surface test concluded, handed to the receiver once at the end of every run.
struct DIAG_SUMMARY {
    VERDICT verdict;
    bool bAddress = false; // the run used the ADDRESS pattern (it can measure fake capacity)
    // A fixed-byte run whose every block from one sector to the end failed: the shape of a fake
    // card that drops what is written past its real size, which one byte value cannot prove.
    bool bLooksFake = false;
    uint64_t nLooksFakeFromSector = 0;
    uint64_t nBytesWritten = 0; // by requests that succeeded
    uint64_t nBytesRead = 0;
    uint64_t nCapacityCheckBytesRead = 0; // of nBytesRead, by the capacity check before the passes
    // A run that keeps the data and could not put a chunk back: why, naming the journal that
    // still holds it. The run ended there.
    std::string strKeepError;
    // Stretches whose successful transfers ran below a third of the run's median rate, timed
    // with the run's clock; read and write apart.
    std::vector<SLOW_REGION> SlowRegions;
};

// The summary's verdict, marked as testing nothing when the run moved no byte.
VERDICT DiagVerdict(const DIAG_SUMMARY& summary);

// The closing lines: the verdict (fake capacity, vanished card), "Bad sectors: ..." with every
// bad range, and the fake-capacity hint of a fixed-byte run. One sentence per line, no trailing
// line break; "No errors: ..." when nothing was found. Then one line per slow region
// (SlowRegionLine).
std::string DiagSummaryText(const DIAG_SUMMARY& summary);

// "Bad sectors: 300000-300007 (8 sectors, unreadable), 9000 (1 sector, write-failing)."; empty
// when there are none.
std::string BadSectorsLine(const VERDICT& verdict);

// One JSON object: the run's outcome ("finished", "aborted", "ended-by-errors", "vanished"), the
// pattern, the error count and reports, the bytes moved, the slow regions (SlowRegionsJson), the
// summary text and the verdict (VerdictJson).
std::string DiagSummaryJson(const DIAG_SUMMARY& summary, const std::string& strOutcome,
                            const std::string& strPattern, const std::vector<std::string>& errorTexts);
