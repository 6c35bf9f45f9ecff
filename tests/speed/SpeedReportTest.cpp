/*
 * Checks the HTML speed report from file name to finished text to file on disk. A title becomes a
 * file name, the report path is split into a stem plus picture paths and sources, and those go
 * with the packet figures and statistics into one string that is compared with literal HTML.
 * Writing is checked separately with a tiny document, so the text tests need no disk. The packet
 * figures are shared and constant; the numeric locale is the one process-wide setting changed, and
 * the test that changes it puts it back.
 */
#include "speed/SpeedReport.h"

#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>

namespace {

// Reads come first, then writes, in the order of the report's rows from 8k to 4M. Several values
// sit near a rounding edge: 19.999 must print as 20.00 and 10.001 as 10.00.
const PACKET_RESULTS kPacket = {{3.456, 5.1, 7.777, 9.004, 11.5, 14.25, 17.0, 19.999, 21.125, 22.5},
                                {1.2, 2.345, 3.01, 4.4, 5.5, 6.66, 7.0, 8.25, 9.9, 10.001}};

// Compares the whole document, so a change to any tag, space or attribute in the report has to be
// made here too. The statistics hold no slow regions, which is why the text ends straight after
// the summary table.
TEST(SpeedReport, WholeDocumentForKnownFigures) {
    SPEED_STATISTICS stats;
    stats.dMaxRead = 23.456;
    stats.dMaxWrite = 12.0;
    stats.dMinRead = 0.0;
    // Small enough to round down to 0.00, so it prints the same as the true zero of the read
    // minimum.
    stats.dMinWrite = 0.004;
    stats.dAvgRead = 15.678;
    stats.dAvgWrite = 8.3333;
    SPEED_REPORT_FILES files;
    ASSERT_TRUE(GetSpeedReportFiles("/home/u/Reports/Default CardResult.html", files));
    // A comma locale must not leak into the figures.
    const char* pszOld = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // The title holds all four characters that need escaping, and it must come out escaped in both
    // the title element and the heading.
    std::string strHtml = BuildSpeedReport("Card <A> \"1\" & co", files, kPacket, stats);
    // setlocale returns null when the locale is not installed, and then nothing was changed.
    // Otherwise it returns the name of the new locale, not the previous one, so the reset names
    // "C" outright. It comes before the checks so that later tests run with a decimal point.
    if (pszOld)
        std::setlocale(LC_NUMERIC, "C");
    // The pictures are named without their folder, so the page finds them beside itself. Figures
    // have two decimals: 3.456 gives 3.46, while 21.125 is exact in binary, a true tie, and goes
    // to the even digit as 21.12.
    const std::string strExpected =
        "<html><head><title>Vornik Speed Test Report-Card &lt;A&gt; &quot;1&quot; &amp; co</title>"
        "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } H2 { FONT-SIZE: 14pt } H3 { FONT-SIZE: 11pt } "
        "H4 { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } BODY { FONT-FAMILY: Verdana,Arial; FONT-SIZE: "
        "10pt } TD { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } </style></head>"
        "<body><h1 align=\"center\">Vornik Speed Test Report-Card &lt;A&gt; &quot;1&quot; &amp; co</h1><h2 "
        "align=\"center\">Data Packet Transfer Speed Test</h2><br>"
        "<p align=\"center\"><img src=\"Default CardResultdatapacket.bmp\" alt=\"Data Packet Transfer Rate "
        "Graph\"></p>"
        "<p align=\"center\"><font color=\"#0000FF\">&#9670; Read</font> &nbsp; <font "
        "color=\"#FF0000\">&#9670; Write</font></p>"
        "</br>"
        "<h3 align=\"center\">Details</h3><table align=\"center\" width=\"600\" cellspacing=\"0\" "
        "cellpadding=\"3\" border=\"1\">"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Data Packet "
        "Size</strong></td><td>Read Speed</td><td>Write Speed</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>8k Bytes</strong></td><td>3.46 "
        "MB/s</td><td>1.20 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>16k Bytes</strong></td><td>5.10 "
        "MB/s</td><td>2.35 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>32k Bytes</strong></td><td>7.78 "
        "MB/s</td><td>3.01 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>64k Bytes</strong></td><td>9.00 "
        "MB/s</td><td>4.40 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>128k Bytes</strong></td><td>11.50 "
        "MB/s</td><td>5.50 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>256k Bytes</strong></td><td>14.25 "
        "MB/s</td><td>6.66 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>512k Bytes</strong></td><td>17.00 "
        "MB/s</td><td>7.00 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>1M Bytes</strong></td><td>20.00 "
        "MB/s</td><td>8.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>2M Bytes</strong></td><td>21.12 "
        "MB/s</td><td>9.90 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>4M Bytes</strong></td><td>22.50 "
        "MB/s</td><td>10.00 MB/s</td></tr>"
        "</table>"
        "<h2 align=\"center\">Full Range Transfer Speed Test</h2><br>"
        "<p align=\"center\"><img src=\"Default CardResultrange.bmp\" alt=\"Data Packet Transfer Rate "
        "Graph\"></p>"
        "<p align=\"center\"><font color=\"#0000FF\">&#9670; Read</font> &nbsp; <font "
        "color=\"#FF0000\">&#9670; Write</font></p>"
        "<h3 align=\"center\">Summary</h3><table align=\"center\" width=\"600\" cellspacing=\"0\" "
        "cellpadding=\"3\" border=\"1\">"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Item</strong></td><td>Read "
        "Speed</td><td>Write Speed</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Max. Speed</strong></td><td>23.46 "
        "MB/s</td><td>12.00 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Min. Speed</strong></td><td>0.00 "
        "MB/s</td><td>0.00 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Avg. Speed</strong></td><td>15.68 "
        "MB/s</td><td>8.33 MB/s</td></tr>"
        "</table></body></html>";
    EXPECT_EQ(strHtml, strExpected);
    EXPECT_EQ(strHtml.find('\n'), std::string::npos);
}

// The range test's statistics find the slow stretches, and the report lists them under its
// summary table; a run without any adds nothing.
TEST(SpeedReport, SlowRegionsFollowTheSummaryTable) {
    double read[64], write[64];
    for (int k = 0; k < 64; ++k) {
        // Positions 20 to 27 read at 4 against 40 elsewhere, which is where the "10× slower" in
        // the expected sentence comes from.
        read[k] = k >= 20 && k < 28 ? 4.0 : 40.0;
        write[k] = k == 63 ? 0.0 : 20.0; // a last position the run did not reach is not slow
    }
    SPEED_STATISTICS stats;
    ASSERT_TRUE(ComputeSpeedStatistics(read, write, 64, stats));
    // One region means the eight slow reads were merged into a single stretch and the zero write
    // at position 63 did not open a second.
    ASSERT_EQ(stats.SlowRegions.size(), 1u);
    SPEED_REPORT_FILES files;
    ASSERT_TRUE(GetSpeedReportFiles("/tmp/r.html", files));
    const std::string strHtml = BuildSpeedReport("t", files, kPacket, stats);
    // Including the closing table tag and the end of the body pins the section's place as well as
    // its wording. The range names its last position inclusively: 20–27 covers eight.
    EXPECT_NE(
        strHtml.find("</table><h3 align=\"center\">Slow Regions</h3><p align=\"center\">MiB 20\u201327: "
                     "read 4.0 MB/s, 10\u00d7 slower than the rest of the card.</p></body></html>"),
        std::string::npos)
        << strHtml;
    // Everything else in the statistics stays the same, so the heading can only vanish because the
    // list is empty.
    stats.SlowRegions.clear();
    EXPECT_EQ(BuildSpeedReport("t", files, kPacket, stats).find("Slow Regions"), std::string::npos);
}

// Only a final .html or .htm in lower case is accepted, and just that one ending is cut:
// /r/a.htm.html keeps a.htm in its stem. Any other path is refused, even if a folder in it ends in
// .html.
TEST(SpeedReport, FileNames) {
    struct {
        const char* pszPath;
        bool bOk;
        const char* pszStem;
        const char* pszPacketSrc;
    } cases[] = {
        {"/home/u/Reports/Default CardResult.html", true, "/home/u/Reports/Default CardResult",
         "Default CardResultdatapacket.bmp"},
        {"/r/card.htm", true, "/r/card", "carddatapacket.bmp"},
        // A folder named like a report does not cut the path.
        {"/old.html/r.html", true, "/old.html/r", "rdatapacket.bmp"},
        {"/r/a.htm.html", true, "/r/a.htm", "a.htmdatapacket.bmp"},
        {"plain.html", true, "plain", "plaindatapacket.bmp"},
        {"/r/report.HTML", false, "", ""},
        {"/x.html/report.txt", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszPath);
        SPEED_REPORT_FILES f;
        ASSERT_EQ(GetSpeedReportFiles(c.pszPath, f), c.bOk);
        // For a refused path only the return value is checked; what the structure then holds is
        // left open.
        if (!c.bOk)
            continue;
        EXPECT_EQ(f.strStem, c.pszStem);
        EXPECT_EQ(f.strPacketImage, std::string(c.pszStem) + "datapacket.bmp");
        EXPECT_EQ(f.strRangeImage, std::string(c.pszStem) + "range.bmp");
        EXPECT_EQ(f.strPacketSrc, c.pszPacketSrc);
        // The 9 is the length of "range.bmp" and has to change along with that suffix.
        EXPECT_EQ(f.strRangeSrc.substr(f.strRangeSrc.size() - 9), "range.bmp");
    }
}

// The default export name comes from the free-text title: whatever the title holds, the report
// and both pictures stay in the folder the name is joined to.
TEST(SpeedReport, FileNameFromTitleStaysInItsFolder) {
    // Separators, reserved characters and control characters each become one underscore, and
    // leading dots are dropped. So ../../etc/x turns into _.._etc_x: the first two dots go, while
    // the later pair is harmless without a slash beside it. A title with nothing left still yields
    // Result.html.
    struct {
        const char* pszTitle;
        const char* pszName;
    } cases[] = {
        {"Default Card", "Default CardResult.html"},
        {"Card 8/16GB", "Card 8_16GBResult.html"},
        {"../../etc/x", "_.._etc_xResult.html"},
        {"/abs/path", "_abs_pathResult.html"},
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_iResult.html"},
        {"line\nbreak\ttab", "line_break_tabResult.html"},
        {".hidden", "hiddenResult.html"},
        {"..", "Result.html"},
        {"", "Result.html"},
        {"Karte \xC3\xBC 32GB", "Karte \xC3\xBC 32GBResult.html"}, // UTF-8 letters stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszTitle);
        const std::string strName = ReportFileNameFromTitle(c.pszTitle);
        EXPECT_EQ(strName, c.pszName);
        SPEED_REPORT_FILES f;
        ASSERT_TRUE(GetSpeedReportFiles("/r/" + strName, f));
        // In "/r/" the second slash has index 2. If it is also the last slash in each path, the
        // title has added no folder of its own.
        for (const std::string& strFile : {f.strStem, f.strPacketImage, f.strRangeImage})
            EXPECT_EQ(strFile.rfind('/'), 2u) << strFile;
    }
}

TEST(SpeedReport, WritesTheFileOrSaysWhyNot) {
    CTempDir dir;
    int nErrno = 0;
    // The content read back must match exactly, so the writer may not add a trailing newline.
    ASSERT_TRUE(WriteSpeedReportFile(dir.File("r.html"), "<html></html>", nErrno));
    std::ifstream in(dir.File("r.html"));
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "<html></html>");
    // The folder "missing" was never created and the writer must not create it; the failed open is
    // reported through the error number as ENOENT.
    EXPECT_FALSE(WriteSpeedReportFile(dir.File("missing/r.html"), "x", nErrno));
    EXPECT_EQ(nErrno, ENOENT);
}

} // namespace
