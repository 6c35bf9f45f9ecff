// `vornik-cli check` on fault-rig cards of every kind at once: each card's JSON line carries its
// own verdict, the exit code sums them up, and the cards' data is where it was (a check without
// a surface test, or with one that keeps the data, puts back what it overwrote).
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

namespace {

constexpr uint64_t M = 1ull << 20;

// The value of "key":"..." in a JSON line, empty when absent.
std::string JsonText(const std::string& strJson, const std::string& strKey) {
    const std::string strTag = "\"" + strKey + "\":\"";
    const size_t n = strJson.find(strTag);
    if (n == std::string::npos)
        return {};
    return strJson.substr(n + strTag.size(), strJson.find('"', n + strTag.size()) - n - strTag.size());
}

// The JSON lines of a run by their "drive".
std::map<std::string, std::string> LinesByDrive(const std::string& strOut) {
    std::map<std::string, std::string> lines;
    std::istringstream in(strOut);
    for (std::string s; std::getline(in, s);)
        if (!s.empty() && s[0] == '{')
            lines[JsonText(s, "drive")] = s;
    return lines;
}

struct CHECK_CARD {
    const char* pszName;
    FAULTDISK_CONFIG config;
    const char* pszOutcome;
    const char* pszVerdict;
    bool bKeepsData; // the card's stored bytes are the same after the check
};

std::string ReadFile(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Unescape(std::string s) {
    const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [pszFrom, pszTo] : kEntities)
        for (size_t n = s.find(pszFrom); n != std::string::npos; n = s.find(pszFrom, n + 1))
            s.replace(n, std::strlen(pszFrom), pszTo);
    return s;
}

// The certificate of a card in the report folder: its facts hold the expected lines, the hash
// recomputed from the facts matches the one the HTML and the PDF show, and the PDF's text holds
// the same facts.
void ExpectCertificate(const std::string& strDir, const std::string& strNode,
                       const std::vector<std::string>& expectedFacts) {
    const std::string strName = "vornik-check-" + std::filesystem::path(strNode).filename().string() + "-";
    std::string strHtml, strPdf;
    for (const auto& e : std::filesystem::directory_iterator(strDir)) {
        const std::string s = e.path().filename().string();
        if (s.rfind(strName, 0) != 0)
            continue;
        if (e.path().extension() == ".html")
            strHtml = e.path().string();
        else if (e.path().extension() == ".pdf")
            strPdf = e.path().string();
    }
    ASSERT_FALSE(strHtml.empty()) << "no HTML certificate for " << strNode;
    ASSERT_FALSE(strPdf.empty()) << "no PDF certificate for " << strNode;
    const std::string strPage = ReadFile(strHtml);
    const size_t nFacts = strPage.find("<pre id=\"facts\">");
    ASSERT_NE(nFacts, std::string::npos) << strPage;
    const size_t nFrom = nFacts + std::strlen("<pre id=\"facts\">");
    const std::string strFacts = Unescape(strPage.substr(nFrom, strPage.find("</pre>", nFrom) - nFrom));
    // A fact ending in "..." is the start of its line.
    auto Stem = [](const std::string& s) {
        return s.size() > 3 && s.compare(s.size() - 3, 3, "...") == 0 ? s.substr(0, s.size() - 3) : s;
    };
    for (const std::string& strFact : expectedFacts) {
        const std::string strStem = Stem(strFact);
        EXPECT_NE(("\n" + strFacts).find("\n" + strStem + (strStem == strFact ? "\n" : "")),
                  std::string::npos)
            << strFact << " not in\n"
            << strFacts;
    }
    const std::string strFactsFile = strDir + "/facts.txt";
    std::ofstream(strFactsFile, std::ios::binary) << strFacts;
    const std::string strHash = FileSha256(strFactsFile);
    EXPECT_NE(strPage.find("SHA-256 of the facts: <b><code>" + strHash + "</code></b>"), std::string::npos)
        << strPage;
    std::string strPdfText;
    ASSERT_EQ(RunCommand({"pdftotext", "-layout", strPdf, "-"}, &strPdfText), 0)
        << "pdftotext (poppler-utils) is needed";
    // A proportional face sets "fi" and the like as one glyph, which pdftotext gives back as such.
    const std::pair<const char*, const char*> kLigatures[] = {
        {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}};
    for (const auto& [pszFrom, pszTo] : kLigatures)
        for (size_t n = strPdfText.find(pszFrom); n != std::string::npos; n = strPdfText.find(pszFrom, n))
            strPdfText.replace(n, std::strlen(pszFrom), pszTo);
    EXPECT_NE(strPdfText.find(strHash), std::string::npos) << strPdfText;
    // The facts' values as the PDF sets them (a long one may wrap: its start).
    for (const std::string& strFact : expectedFacts) {
        const std::string strValue = Stem(strFact).substr(strFact.find(": ") + 2);
        EXPECT_NE(strPdfText.find(strValue.substr(0, 40)), std::string::npos) << strValue << " not in\n"
                                                                              << strPdfText;
    }
}

int RunCheck(const std::vector<std::string>& args, const std::vector<std::string>& ids, std::string& strOut) {
    CTempDir cache;
    std::vector<std::string> argv{"env", "XDG_CACHE_HOME=" + cache.Path(), VORNIK_CLI_PATH, "check"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), ids.begin(), ids.end());
    return RunCommand(argv, &strOut);
}

// Eight cards at once with the default check (the capacity probe), and one id that names no
// disk: every card gets its own verdict, and a fault anywhere makes the exit code 1.
TEST(CliCheck, EightRigCardsAtOnceEachGetTheirOwnVerdict) {
    VORNIK_REQUIRE_FUSE();
    const CHECK_CARD cards[] = {
        {"genuine", FAULTDISK_CONFIG().ImageBytes(48 * M), "genuine", "no-errors", true},
        {"genuine, 4096-byte sectors", FAULTDISK_CONFIG().ImageBytes(48 * M).SectorSize(4096), "genuine",
         "no-errors", true},
        {"wraparound at 16 MiB", FAULTDISK_CONFIG().ImageBytes(16 * M).ClaimedBytes(64 * M), "faulty",
         "fake-capacity", true},
        {"limbo at 24 MiB", FAULTDISK_CONFIG().ImageBytes(24 * M).ClaimedBytes(64 * M).Limbo(), "faulty",
         "fake-capacity", true},
        {"unreadable sectors", FAULTDISK_CONFIG().ImageBytes(48 * M).Bad(3000, 3003, EFaultOp::Read),
         "faulty", "bad-sectors", false},
        {"bit flips", FAULTDISK_CONFIG().ImageBytes(48 * M).Flip(2000, 2007), "faulty", "bad-sectors", false},
        {"drops off after 8 MiB", FAULTDISK_CONFIG().ImageBytes(64 * M).VanishAfterMiB(8), "faulty",
         "vanished", false},
        {"stops storing after 8 MiB", FAULTDISK_CONFIG().ImageBytes(48 * M).StopStoringAfterMiB(8), "faulty",
         "stopped-storing", false},
    };
    std::vector<std::unique_ptr<CFaultDisk>> disks;
    std::vector<std::string> ids, before;
    for (const CHECK_CARD& c : cards) {
        disks.push_back(std::make_unique<CFaultDisk>(c.config));
        ASSERT_TRUE(disks.back()->Start()) << c.pszName << ": " << disks.back()->Error();
        ids.push_back(disks.back()->Node());
        RunCommand({"dd", "if=/dev/urandom", "of=" + disks.back()->ImagePath(), "bs=1M", "count=4",
                    "conv=notrunc", "status=none"});
        before.push_back(FileSha256(disks.back()->ImagePath()));
    }
    ids.push_back("/dev/no-such-card");
    std::string strOut;
    CTempDir reports;
    const int nExit = RunCheck({"--yes", "--json", "--report-dir", reports.Path()}, ids, strOut);
    EXPECT_EQ(nExit, 1) << strOut;
    const auto lines = LinesByDrive(strOut);
    EXPECT_EQ(lines.size(), ids.size()) << strOut;
    for (size_t i = 0; i < std::size(cards); ++i) {
        SCOPED_TRACE(cards[i].pszName);
        ASSERT_TRUE(lines.count(ids[i])) << strOut;
        const std::string& s = lines.at(ids[i]);
        EXPECT_EQ(JsonText(s, "outcome"), cards[i].pszOutcome) << s;
        EXPECT_EQ(JsonText(s, "verdict"), cards[i].pszVerdict) << s;
        EXPECT_NE(s.find("\"capacity_probe\":true"), std::string::npos) << s;
        if (cards[i].bKeepsData) {
            EXPECT_EQ(FileSha256(disks[i]->ImagePath()), before[i]);
        }
        ExpectCertificate(reports.Path(), ids[i],
                          {"Verdict: " + std::string(cards[i].pszOutcome) + ": ...",
                           "Tests run: capacity probe (data kept)"});
    }
    ASSERT_TRUE(lines.count("/dev/no-such-card")) << strOut;
    EXPECT_EQ(JsonText(lines.at("/dev/no-such-card"), "outcome"), "could-not-start");
    EXPECT_NE(lines.at("/dev/no-such-card").find("\"verdict\":null"), std::string::npos);
    // Its record, but no certificate: it was not checked.
    size_t nHtml = 0;
    for (const auto& e : std::filesystem::directory_iterator(reports.Path()))
        nHtml += e.path().extension() == ".html";
    EXPECT_EQ(nHtml, std::size(cards));
}

// The surface tests through check: an erasing one and one that keeps the data, the speed step
// after it, and the exit codes of all-genuine and could-not-start runs.
TEST(CliCheck, SurfaceAndSpeedStepsAndExitCodes) {
    VORNIK_REQUIRE_FUSE();
    CFaultDisk genuine(FAULTDISK_CONFIG().ImageBytes(32 * M));
    CFaultDisk wrap(FAULTDISK_CONFIG().ImageBytes(16 * M).ClaimedBytes(48 * M));
    CFaultDisk bad(FAULTDISK_CONFIG().ImageBytes(32 * M).Bad(20000, 20000, EFaultOp::Read));
    for (CFaultDisk* p : {&genuine, &wrap, &bad})
        ASSERT_TRUE(p->Start()) << p->Error();
    std::string strOut;
    CTempDir reports;
    EXPECT_EQ(RunCheck({"--full", "--yes", "--json", "--report-dir", reports.Path()},
                       {genuine.Node(), wrap.Node(), bad.Node()}, strOut),
              1)
        << strOut;
    ExpectCertificate(reports.Path(), wrap.Node(),
                      {"Claimed capacity: 48.0 MiB (50331648 bytes)",
                       "Verified capacity: 16.0 MiB (16777216 bytes): fake capacity", "Speed: not measured",
                       "Tests run: surface test erasing the card", "Checked with: Vornik " VORNIK_VERSION});
    ExpectCertificate(reports.Path(), bad.Node(),
                      {"Bad ranges: 20000 (1 sector, unreadable)", "Unstable ranges: none found"});
    ExpectCertificate(reports.Path(), genuine.Node(),
                      {"Verified capacity: 32.0 MiB: holds what it claims", "Bad ranges: none found"});
    auto lines = LinesByDrive(strOut);
    ASSERT_EQ(lines.size(), 3u) << strOut;
    EXPECT_EQ(JsonText(lines[genuine.Node()], "verdict"), "no-errors") << lines[genuine.Node()];
    EXPECT_EQ(JsonText(lines[genuine.Node()], "outcome"), "genuine");
    EXPECT_EQ(JsonText(lines[wrap.Node()], "verdict"), "fake-capacity") << lines[wrap.Node()];
    EXPECT_EQ(JsonText(lines[bad.Node()], "verdict"), "bad-sectors") << lines[bad.Node()];
    for (const auto& [strId, s] : lines) {
        EXPECT_NE(s.find("\"capacity_probe\":false"), std::string::npos) << s; // the surface test checked it
        EXPECT_NE(s.find("\"surface\":{"), std::string::npos) << s;
        EXPECT_NE(s.find("\"speed\":null"), std::string::npos) << s;
    }

    // Keeping the data, then the speed test: the card is genuine, its data where it was, and the
    // speed figures are there.
    RunCommand({"dd", "if=/dev/urandom", "of=" + genuine.ImagePath(), "bs=1M", "count=32", "conv=notrunc",
                "status=none"});
    const std::string strBefore = FileSha256(genuine.ImagePath());
    EXPECT_EQ(RunCheck({"--non-destructive", "--speed", "--iops-seconds", "0.05", "--yes", "--json"},
                       {genuine.Node()}, strOut),
              0)
        << strOut;
    lines = LinesByDrive(strOut);
    ASSERT_EQ(lines.size(), 1u) << strOut;
    const std::string& s = lines[genuine.Node()];
    EXPECT_EQ(JsonText(s, "outcome"), "genuine") << s;
    EXPECT_NE(s.find("\"speed\":{\"read_mean\":"), std::string::npos) << s;
    EXPECT_NE(s.find("\"classes\":["), std::string::npos) << s;
    EXPECT_EQ(FileSha256(genuine.ImagePath()), strBefore);

    // Nothing to check: could not start.
    EXPECT_EQ(RunCheck({"--yes", "--json"}, {"/dev/no-such-card"}, strOut), 3) << strOut;
}

// Ctrl-C in the middle of a check that has found nothing: the card's outcome is "stopped" and the
// exit code 2, as `diagnose` and `probe` give for a stopped run.
TEST(CliCheck, StoppedCheckExitsWithTwo) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 4096 * M)); // far more than the test waits for
    // Interrupted once its journal exists: the surface test that keeps the data has begun.
    const std::string strScript = "\"$1\" check --non-destructive --yes --json \"$2\" & p=$!; "
                                  "while ! ls \"$3\"/vornik/*.vjournal >/dev/null 2>&1; do "
                                  "kill -0 $p 2>/dev/null || break; sleep 0.02; done; "
                                  "kill -INT $p; wait $p";
    std::string strOut;
    const int nExit = RunCommand({"env", "XDG_CACHE_HOME=" + dir.Path(), "sh", "-c", strScript, "sh",
                                  VORNIK_CLI_PATH, strImage, dir.Path()},
                                 &strOut);
    EXPECT_EQ(nExit, 2) << strOut;
    const auto lines = LinesByDrive(strOut);
    ASSERT_EQ(lines.size(), 1u) << strOut;
    EXPECT_EQ(JsonText(lines.begin()->second, "outcome"), "stopped") << strOut;
}

} // namespace
