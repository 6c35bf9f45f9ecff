#pragma once

#include "capacity/Verdict.h"

#include <chrono>
#include <optional>
#include <string>

// The last capacity result per disk in this run of the program, for the Report page's closing
// section. Kept in memory only: a card measured in an earlier session may have been swapped for
// another in the same reader since.

enum class ECapacityMethod {
    Probe,              // the capacity probe
    AddressSurfaceTest, // the surface test with the ADDRESS pattern
};

// "capacity probe", "surface test with the ADDRESS pattern".
std::string CapacityMethodText(ECapacityMethod eMethod);

struct CAPACITY_RECORD {
    // Which disk: its whole-disk node (or image path) and the size it claimed. A result is only
    // shown for a disk of the same node and size, so another card in the same reader does not
    // inherit it.
    std::string strDisk;
    uint64_t nClaimedBytes = 0;
    VERDICT verdict;
    ECapacityMethod eMethod = ECapacityMethod::Probe;
    std::chrono::system_clock::time_point tWhen;
};

// Keeps the result of a finished run (it replaces any earlier one of the disk). Thread-safe: runs
// record from their worker threads. The claimed size is the verdict's nClaimedBytes.
void RecordCapacityResult(const std::string& strDisk, const VERDICT& verdict, ECapacityMethod eMethod,
                          std::chrono::system_clock::time_point tWhen = std::chrono::system_clock::now());
// The last result of the disk when its size still matches; none otherwise.
std::optional<CAPACITY_RECORD> LastCapacityResult(const std::string& strDisk, uint64_t nDiskBytes);
// Forgets every result (tests).
void ClearCapacityResults();

// The report's closing section, lines ending in CR LF:
//   Capacity Check:
//   ---------------------------
//   Verdict:<the verdict's sentences, joined by blanks>
//   Real Usable Size:<bytes> bytes, <MB>MB
//   Measured By:<method>
//   Measured At:<local time, YYYY-MM-DD hh:mm:ss>
std::string CapacityReportSection(const CAPACITY_RECORD& record);
