#pragma once

#include "speed/PacketResults.h"
#include "speed/SpeedStatistics.h"

#include <string>

// The three files of an exported speed report, derived from the chosen HTML path.
struct SPEED_REPORT_FILES {
    std::string strStem;        // the path cut before ".htm"
    std::string strPacketImage; // stem + "datapacket.bmp"
    std::string strRangeImage;  // stem + "range.bmp"
    std::string strPacketSrc;   // the same names without their folder, as the report links them
    std::string strRangeSrc;
};

// Cuts at the last ".htm" of the file name (never inside a folder name). False when the file
// name has no ".htm": then nothing may be written.
bool GetSpeedReportFiles(const std::string& strPath, SPEED_REPORT_FILES& out);

// The report's default file name for a title: title + "Result.html". The title is the user's
// free text, so characters a file name cannot hold (a path separator would put the report in
// another folder; those that FAT refuses would fail on a card) become '_', and leading dots and
// spaces are dropped so the report is not hidden.
std::string ReportFileNameFromTitle(const std::string& strTitle);

// &, <, >, " as entities.
std::string EscapeHtml(const std::string& strText);

// "%.2f MB/s", independent of the process locale.
std::string FormatSpeed(double dSpeed);

struct SPEED_FIGURES;

// The report: one line of HTML, no line break. strTitle is escaped here. The slow regions of
// the range test follow its summary table, one line each, when there are any. With pFigures, a
// closing "Card Class Estimate" section (random-transfer figures and class verdicts) follows.
std::string BuildSpeedReport(const std::string& strTitle, const SPEED_REPORT_FILES& files,
                             const PACKET_RESULTS& packets, const SPEED_STATISTICS& stats,
                             const SPEED_FIGURES* pFigures = nullptr);

// Writes the HTML text to strPath; false with the errno when it cannot be created or written.
bool WriteSpeedReportFile(const std::string& strPath, const std::string& strHtml, int& nErrno);
