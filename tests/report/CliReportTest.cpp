/*
 * Runs the built command line program as a child process and checks its exit code and captured
 * output for the report and list commands. The report text is also built in this process from the
 * same image, and the two must agree byte for byte. Sparse images give a chosen size without
 * filling the disk.
 */
#include "report/TechReport.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(CliReport, PrintsTheReportOfAnImage) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 1000341504ull));
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "report", strImage}, &strOut), 0);
    EXPECT_EQ(strOut, BuildTechReport(GatherTechReportInput(strImage)));
    EXPECT_NE(strOut.find("Total Size:1000341504 bytes total, 954.00MB\r\n"), std::string::npos);

    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "report", "--lf", strImage}, &strOut), 0);
    EXPECT_EQ(strOut.find('\r'), std::string::npos);
    // The image has 1953792 sectors; 121 whole cylinders of 255 x 63 take 1943865 of them, which
    // leaves 9927.
    EXPECT_NE(strOut.find("Surplus Sectors:9927 sectors\n"), std::string::npos);
}

TEST(CliReport, UnknownIdFailsWithExitCode3) {
    std::string strOut;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "report", "/nonexistent/card.img"}, &strOut), 3);
    EXPECT_EQ(strOut, "");
    // A path that exists but is no disk ends with the same code as a missing one.
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "report", "/dev/null"}, &strOut), 3);
}

TEST(CliList, NamedImageIsListed) {
    CTempDir dir;
    ASSERT_TRUE(MakeSparseFile(dir.File("a.img"), 8 << 20));
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "list", "--device", dir.File("a.img")}, &strOut), 0);
    EXPECT_NE(strOut.find("Removable Disk (" + dir.File("a.img") + ")"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("8388608 bytes (8.00 MB)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("read/write"), std::string::npos) << strOut;
}

} // namespace
