/*
 * Derives the file names of a speed report, builds its HTML as one string and writes that string
 * to disk. GetSpeedReportFiles comes first, since BuildSpeedReport links the images by the names
 * it fills in; WriteSpeedReportFile then stores the finished text. The two images are only named
 * and linked here, not drawn. No state is kept between calls, so the same input gives the same
 * text.
 */
#include "speed/SpeedReport.h"

#include "speed/SpeedClasses.h"
#include "speed/SpeedTest.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

bool GetSpeedReportFiles(const std::string& strPath, SPEED_REPORT_FILES& out) {
    size_t nSlash = strPath.rfind('/');
    size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    size_t nHtm = strPath.rfind(".htm");
    // A match before the name start lies in a folder: for "/a.htm/x.txt" the match is at 2 and the
    // name starts at 7, so the path is refused. out is still untouched at this point.
    if (nHtm == std::string::npos || nHtm < nNameStart)
        return false;
    // "/tmp/card.html" gives the stem "/tmp/card", the image path "/tmp/carddatapacket.bmp" and
    // the link "carddatapacket.bmp". Whatever follows ".htm" is dropped.
    out.strStem = strPath.substr(0, nHtm);
    std::string strBase = out.strStem.substr(nNameStart);
    out.strPacketImage = out.strStem + "datapacket.bmp";
    out.strRangeImage = out.strStem + "range.bmp";
    // The links carry no folder, so the report still finds its images when all three files are
    // moved together.
    out.strPacketSrc = strBase + "datapacket.bmp";
    out.strRangeSrc = strBase + "range.bmp";
    return true;
}

// The title "..a/b" becomes "a_bResult.html", and an empty title or one of dots and spaces gives
// "Result.html". Dropping ends at the first character kept, so later dots and spaces stay.
std::string ReportFileNameFromTitle(const std::string& strTitle) {
    std::string strName;
    for (char c : strTitle) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for
        // control characters below 0x20; as unsigned they are 0x80 or more and are kept.
        const unsigned char u = static_cast<unsigned char>(c);
        if (strName.empty() && (c == '.' || c == ' '))
            continue;
        const bool bBad =
            u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
        strName += bBad ? '_' : c;
    }
    return strName + "Result.html";
}

// Each input character is replaced once in a single pass, so the & of an added entity is not
// escaped again. Text that is already escaped must not be passed in, or "&amp;" turns into
// "&amp;amp;". The single quote is left as it is, so attributes holding this text need double
// quotes.
std::string EscapeHtml(const std::string& strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    for (char c : strText) {
        switch (c) {
        case '&':
            strOut += "&amp;";
            break;
        case '<':
            strOut += "&lt;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '"':
            strOut += "&quot;";
            break;
        default:
            strOut += c;
        }
    }
    return strOut;
}

std::string FormatSpeed(double dSpeed) {
    char sz[64];
    auto res = std::to_chars(sz, sz + sizeof sz, dSpeed, std::chars_format::fixed, 2);
    // A number too long for the buffer is shown as zero. On success to_chars writes no end mark,
    // so the string's length comes from res.ptr.
    if (res.ec != std::errc())
        return "0.00 MB/s";
    return std::string(sz, res.ptr) + " MB/s";
}

namespace {

// Leaves the row, the cell and the strong element open; whoever appends it must close them after
// the heading text.
const char* const kRowHead = "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>";
// Says which colour is which in the chart above it.
const char* const kLegend = "<p align=\"center\"><font color=\"#0000FF\">&#9670; Read</font> &nbsp; "
                            "<font color=\"#FF0000\">&#9670; Write</font></p>";
const char* const kTableHead =
    "<table align=\"center\" width=\"600\" cellspacing=\"0\" cellpadding=\"3\" border=\"1\">";

// strHead goes in as markup without escaping, so pass fixed labels or text that has been through
// EscapeHtml.
void AddRow(std::string& s, const std::string& strHead, double dRead, double dWrite) {
    s += kRowHead;
    s += strHead;
    s += "</strong></td><td>";
    s += FormatSpeed(dRead);
    s += "</td><td>";
    s += FormatSpeed(dWrite);
    s += "</td></tr>";
}

std::string IopsCell(double dIops) {
    char sz[64];
    // A negative figure stands for "not measured"; 0 is a result and prints as "0 IOPS".
    if (dIops < 0.0)
        return "not measured";
    std::snprintf(sz, sizeof sz, "%.0f IOPS", dIops);
    return sz;
}

// The figures the classes are judged on, then one row per class.
std::string BuildClassSection(const SPEED_FIGURES& f) {
    std::string s = "<h2 align=\"center\">Card Class Estimate</h2>";
    s += "<p align=\"center\">" + EscapeHtml(kClassEstimateNote) + "</p>";
    // The figure the speed, UHS and video classes are judged on (and the A classes' 10 MB/s).
    auto Mb = [](double d) { return d < 0.0 ? std::string("not measured") : FormatSpeed(d); };
    s += kTableHead;
    s += kRowHead;
    s += "Sequential write (MB = 1000000 bytes)</strong></td><td>Whole card</td><td>Slowest 4 MiB</td></tr>";
    // The std::string around the literal is needed: kRowHead is a plain pointer, and two pointers
    // cannot be joined with +.
    s += kRowHead + std::string("Sustained sequential write</strong></td><td>") + Mb(f.dSeqWriteMean) +
         "</td><td>" + Mb(f.dSeqWriteMin) + "</td></tr>";
    s += "</table><br>";
    s += kTableHead;
    s += kRowHead;
    s += "Random 4 KiB</strong></td><td>Read</td><td>Write</td></tr>";
    s += kRowHead + std::string("Queue depth 1</strong></td><td>") + IopsCell(f.dReadIopsQ1) + "</td><td>" +
         IopsCell(f.dWriteIopsQ1) + "</td></tr>";
    s += kRowHead + std::string("Queue depth 32</strong></td><td>") + IopsCell(f.dReadIopsQ32) + "</td><td>" +
         IopsCell(f.dWriteIopsQ32) + "</td></tr>";
    s += "</table><br>";
    s += kTableHead;
    s += kRowHead;
    s += "Class</strong></td><td>Verdict</td><td>Measured (MB = 1000000 bytes)</td></tr>";
    // bMeasured is tested before bMeets, so a class without figures reads "not measured" and not
    // "does not meet".
    for (const CLASS_VERDICT& v : JudgeSpeedClasses(f)) {
        s += kRowHead + EscapeHtml(v.strClass) + "</strong></td><td>" +
             (!v.bMeasured ? "not measured"
              : v.bMeets   ? "meets"
                           : "does not meet") +
             "</td><td>" + EscapeHtml(v.strMeasured) + "</td></tr>";
    }
    s += "</table>";
    return s;
}

} // namespace

std::string BuildSpeedReport(const std::string& strTitle, const SPEED_REPORT_FILES& files,
                             const PACKET_RESULTS& packets, const SPEED_STATISTICS& stats,
                             const SPEED_FIGURES* pFigures) {
    // Escaped once here for both the page title and the heading; callers pass the raw title.
    const std::string strT = EscapeHtml(strTitle);
    std::string s;
    s += "<html><head><title>Vornik Speed Test Report-" + strT + "</title>";
    s += "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } H2 { FONT-SIZE: 14pt } H3 { FONT-SIZE: 11pt } "
         "H4 { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } BODY { FONT-FAMILY: Verdana,Arial; FONT-SIZE: "
         "10pt } TD { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } </style></head>";
    s += "<body><h1 align=\"center\">Vornik Speed Test Report-" + strT +
         "</h1><h2 align=\"center\">Data Packet Transfer Speed Test</h2><br>";
    s += "<p align=\"center\"><img src=\"" + files.strPacketSrc +
         "\" alt=\"Data Packet Transfer Rate Graph\"></p>";
    s += kLegend;
    s += "</br>";
    s += "<h3 align=\"center\">Details</h3>";
    s += kTableHead;
    s += kRowHead;
    s += "Data Packet Size</strong></td><td>Read Speed</td><td>Write Speed</td></tr>";
    // The size table and the results share the index i, so both must keep the same order.
    for (int i = 0; i < PACKET_COUNT; ++i)
        AddRow(s, g_packetSizes[i].pszReportLabel, packets.Read(i), packets.Write(i));
    s += "</table>";
    s += "<h2 align=\"center\">Full Range Transfer Speed Test</h2><br>";
    s += "<p align=\"center\"><img src=\"" + files.strRangeSrc +
         "\" alt=\"Data Packet Transfer Rate Graph\"></p>";
    s += kLegend;
    s += "<h3 align=\"center\">Summary</h3>";
    s += kTableHead;
    s += kRowHead;
    s += "Item</strong></td><td>Read Speed</td><td>Write Speed</td></tr>";
    AddRow(s, "Max. Speed", stats.dMaxRead, stats.dMaxWrite);
    AddRow(s, "Min. Speed", stats.dMinRead, stats.dMinWrite);
    AddRow(s, "Avg. Speed", stats.dAvgRead, stats.dAvgWrite);
    s += "</table>";
    if (!stats.SlowRegions.empty()) {
        s += "<h3 align=\"center\">Slow Regions</h3><p align=\"center\">";
        for (size_t i = 0; i < stats.SlowRegions.size(); ++i)
            s += (i ? "<br>" : "") + EscapeHtml(SlowRegionLine(stats.SlowRegions[i]));
        s += "</p>";
    }
    // A null pFigures leaves the class section out and the report ends after the range test.
    if (pFigures)
        s += BuildClassSection(*pFigures);
    s += "</body></html>";
    return s;
}

// An existing file is emptied on opening, so its old text is gone even when a later step fails.
bool WriteSpeedReportFile(const std::string& strPath, const std::string& strHtml, int& nErrno) {
    nErrno = 0;
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        nErrno = errno;
        return false;
    }
    size_t nDone = 0;
    while (nDone < strHtml.size()) {
        ssize_t n = ::write(fd, strHtml.data() + nDone, strHtml.size() - nDone);
        if (n < 0) {
            // The call was interrupted before it wrote anything, so the same bytes are tried again
            // from nDone.
            if (errno == EINTR)
                continue;
            // Kept before close, which may set errno itself and hide the reason.
            nErrno = errno;
            ::close(fd);
            return false;
        }
        // write may take fewer bytes than offered; the next pass goes on from there.
        nDone += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so success is claimed after it and
    // not before.
    if (::close(fd) != 0) {
        nErrno = errno;
        return false;
    }
    return true;
}
