#pragma once

#include "speed/PacketResults.h"
#include "speed/RandomIo.h"
#include "speed/SpeedClasses.h"
#include "speed/SpeedReport.h"
#include "speed/SpeedStatistics.h"

#include <cstdint>
#include <string>
#include <vector>

struct SpeedTestParam;

// What one speed run found, in the words every front end uses: the window, `vornik-cli speed`
// (its text and its JSON) and the HTML report are all built from this record, so that for the
// same run they say the same. Made once the run has ended (MakeSpeedResult); a run still going
// has no record yet.
struct SPEED_RESULT {
    std::string strDrive;
    bool bDirect = false;
    PACKET_RESULTS packets;
    // The range test started: its per-MiB figures (0.0 where it did not get to) and statistics.
    bool bHaveRange = false;
    std::vector<double> rangeRead;
    std::vector<double> rangeWrite;
    SPEED_STATISTICS stats;
    int nMediumMiB = 0; // of the disk the run was made on, for the range chart's axis
    // The run was asked for random 4 KiB transfers (the class estimate needs them).
    bool bRandomIo = false;
    RANDOM_IO_RESULT randomIo;
    // The run was asked to judge the card classes: the figures, the verdicts and the card's claims.
    bool bClasses = false;
    SPEED_FIGURES figures;
    std::vector<CLASS_VERDICT> verdicts;
    std::string strCardClaims;           // the classes the card's registers claim, "" when none
    std::vector<std::string> claimLines; // CompareCardClaims
    bool bStopped = false;
    uint32_t nCode = 0;   // of OnSpeedDone
    std::string strError; // why the run failed, one sentence; "" when it did not
};

// The record of a run that has ended with nCode. strOpenError: why the disk could not be opened
// for the range test, when that ended it (the medium's own words). bClasses: the classes were to
// be judged (the run measured random transfers for them).
SPEED_RESULT MakeSpeedResult(const SpeedTestParam& param, uint32_t nCode, bool bStopped, bool bClasses,
                             int nMediumMiB, const std::string& strOpenError);

// The result as one JSON object (one line, no line end).
std::string SpeedResultJson(const SPEED_RESULT& r);
// The result as text lines (no line ends): the packet table, the range summary and its slow
// regions, the random transfers and the class estimate, as far as the run had them.
std::vector<std::string> SpeedResultLines(const SPEED_RESULT& r);
// The class estimate alone, as SpeedResultLines ends with it: the note, the sustained sequential
// write the C, U and V classes are judged on, the random-transfer figures of the A classes, one
// line per class and the card's claims. Empty when the classes were not judged.
std::vector<std::string> SpeedClassLines(const SPEED_RESULT& r);
// "Sustained sequential write (MB = 1000000 bytes): 18.20 MB/s, slowest 4 MiB 17.90 MB/s".
std::string SustainedWriteLine(const SPEED_FIGURES& f);
// The few lines a run leaves in the window's event log before its closing line: the fastest
// packet figures, the range test's means and slow regions, and the class estimate's sustained
// write with the classes met, each only when the run measured it.
std::vector<std::string> SpeedLogLines(const SPEED_RESULT& r);
// What the front ends say of a stopped run.
extern const char* const kSpeedStoppedLine;
// The closing line of a run for the log and the terminal: finished, stopped (what the figures
// cover) or failed (why).
std::string SpeedEndLine(const SPEED_RESULT& r);

// The HTML report of the result: its packet table, range summary, slow regions and, when the
// classes were judged, the class estimate with the figures it judges.
std::string BuildSpeedReport(const std::string& strTitle, const SPEED_REPORT_FILES& files,
                             const SPEED_RESULT& r);
