#include "device/Mounts.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Each packet size runs this long per direction: the tests look at what the command does with
// the figures, not at the figures.
const std::string kPacketSeconds = " --packet-seconds 0.01";

// The command line with no terminal on stdin, so nothing is ever asked; stderr joins stdout.
int Cli(const std::string& strArgs, std::string& strOut) {
    const std::string strShort = strArgs.rfind("speed ", 0) == 0 ? kPacketSeconds : "";
    return RunCommand({"sh", "-c", Quote(VORNIK_CLI_PATH) + " " + strArgs + strShort + " </dev/null 2>&1"},
                      &strOut);
}

std::string DeviceHash(const std::string& strNode) {
    std::string strOut;
    RunCommand({"sh", "-c", "dd if=" + Quote(strNode) + " bs=1M iflag=direct status=none | sha256sum"},
               &strOut);
    return strOut.substr(0, 64);
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& strPath) {
    return ::access(strPath.c_str(), F_OK) == 0;
}

class CliSpeed : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_LOOP();
        m_strImage = m_dir.File("card.img");
        ASSERT_EQ(RunCommand({"sh", "-c", "head -c 40M /dev/urandom > " + Quote(m_strImage)}), 0);
    }
    CTempDir m_dir;
    std::string m_strImage;
    CLoopDevice m_loop;
};

TEST_F(CliSpeed, DirectRunWritesReportAndKeepsContents) {
#ifndef VORNIK_CLI_IMAGES
    GTEST_SKIP() << "vornik-cli was built without the GUI libraries: no --html";
#endif
    ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
    const std::string strBefore = DeviceHash(m_loop.Node());
    const std::string strHtml = m_dir.File("Default CardResult.html");
    std::string strOut;
    ASSERT_EQ(Cli("speed " + m_loop.Node() + " --direct --json --html " + Quote(strHtml) + " --title 'A<B>'",
                  strOut),
              0)
        << strOut;
    EXPECT_NE(strOut.find("\"mode\":\"direct\""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("{\"bytes\":4194304,\"read\":"), std::string::npos) << strOut;
    // 40 MiB hold 5 whole cylinders of 255 x 63 sectors: 39 MiB.
    EXPECT_NE(strOut.find("\"range\":{\"positions\":39,"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\"code\":0,\"error\":\"\""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Result saved."), std::string::npos) << strOut;
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);

    const std::string strReport = ReadFile(strHtml);
    EXPECT_EQ(strReport.rfind("<html><head><title>Vornik Speed Test Report-A&lt;B&gt;</title>", 0), 0u);
    EXPECT_NE(strReport.find("<img src=\"Default CardResultdatapacket.bmp\""), std::string::npos);
    EXPECT_NE(strReport.find("<img src=\"Default CardResultrange.bmp\""), std::string::npos);
    for (const char* pszImage : {"Default CardResultdatapacket.bmp", "Default CardResultrange.bmp"}) {
        std::string strImage = ReadFile(m_dir.File(pszImage));
        ASSERT_GT(strImage.size(), 54u) << pszImage;
        EXPECT_EQ(strImage.substr(0, 2), "BM") << pszImage;
    }
}

TEST_F(CliSpeed, ReportNameWithoutHtmWritesNothingAndSaysSo) {
    ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
    std::string strOut;
    EXPECT_EQ(Cli("speed " + m_loop.Node() + " --direct --html " + Quote(m_dir.File("r.HTML")), strOut), 1);
    EXPECT_NE(strOut.find("Result not saved"), std::string::npos) << strOut;
    EXPECT_FALSE(Exists(m_dir.File("r.HTML")));
    EXPECT_FALSE(Exists(m_dir.File("r.HTMLdatapacket.bmp")));
}

// File mode needs "TMP.DAT" on a mounted file system; the command tells a disk without any file
// system from one whose file system is merely not mounted, and writes nothing in either case.
TEST_F(CliSpeed, FileModeTellsUnformattedFromUnmounted) {
    ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
    const std::string strBefore = DeviceHash(m_loop.Node());
    std::string strOut;
    EXPECT_EQ(Cli("speed " + m_loop.Node(), strOut), 1);
    EXPECT_NE(strOut.find("may be unformatted"), std::string::npos) << strOut;
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);

    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", m_loop.Node()}), 0);
    EXPECT_EQ(Cli("speed " + m_loop.Node(), strOut), 1);
    EXPECT_NE(strOut.find("no mounted file system for \"TMP.DAT\""), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("unformatted"), std::string::npos) << strOut;
}

// A mounted file system is never written under: without --yes (and no terminal to ask on) the
// direct test does not start and the file-mode test skips its raw part.
TEST_F(CliSpeed, MountedDiskNeedsLeaveToUnmount) {
    CMountedPartition card;
    ASSERT_TRUE(card.Create(m_loop, m_strImage, m_dir.File("mnt"))) << card.Error();
    const std::string strMount = card.MountPoint();

    std::string strOut;
    EXPECT_EQ(Cli("speed " + m_loop.Node() + " --direct", strOut), 1);
    EXPECT_NE(strOut.find("not started"), std::string::npos) << strOut;
    EXPECT_EQ(GetDiskMounts(m_loop.Node()).size(), 1u);

    EXPECT_EQ(Cli("speed " + m_loop.Node() + " --json", strOut), 0) << strOut;
    EXPECT_NE(strOut.find("The full range test will not run"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\"mode\":\"file\""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\"range\":null"), std::string::npos) << strOut;
    EXPECT_EQ(GetDiskMounts(m_loop.Node()).size(), 1u);
    EXPECT_FALSE(Exists(strMount + "/TMP.DAT"));

    EXPECT_EQ(Cli("speed " + m_loop.Node() + " --yes", strOut), 0) << strOut;
    EXPECT_NE(strOut.find("Full range transfer speed over 39 MiB"), std::string::npos) << strOut;
    EXPECT_TRUE(GetDiskMounts(m_loop.Node()).empty());
    EXPECT_TRUE(card.FileSystemClean());
}

} // namespace

namespace {

size_t Count(const std::string& s, const std::string& strWhat) {
    size_t n = 0;
    for (size_t at = s.find(strWhat); at != std::string::npos; at = s.find(strWhat, at + 1))
        ++n;
    return n;
}

// The class estimate in both output forms: the random area is put back (the disk hashes the
// same), every class gets a verdict, and the note says it is an estimate.
TEST_F(CliSpeed, ClassesMeasureIopsAndPutTheAreaBack) {
    ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
    const std::string strBefore = DeviceHash(m_loop.Node());
    const std::string strEnv = "XDG_CACHE_HOME=" + Quote(m_dir.Path()) + " ";
    std::string strOut;
    ASSERT_EQ(RunCommand({"sh", "-c",
                          strEnv + Quote(VORNIK_CLI_PATH) + " speed " + m_loop.Node() +
                              " --direct --classes --iops-seconds 0.05 --json" + kPacketSeconds +
                              " </dev/null 2>/dev/null"},
                         &strOut),
              0)
        << strOut;
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);
    EXPECT_NE(strOut.find("\"iops\":{\"read_qd1\":"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("\"read_qd1\":null"), std::string::npos) << strOut;
    EXPECT_EQ(Count(strOut, "\"verdict\":"), 13u) << strOut;
    EXPECT_NE(strOut.find("\"class_note\":\"Estimate from figures measured through this reader, not a "
                          "certification of the card.\""),
              std::string::npos);
    EXPECT_NE(strOut.find("\"min_4mib\":"), std::string::npos);

    ASSERT_EQ(
        RunCommand({"sh", "-c",
                    strEnv + Quote(VORNIK_CLI_PATH) + " speed " + m_loop.Node() +
                        " --direct --classes --iops-seconds 0.05" + kPacketSeconds + " </dev/null 2>&1"},
                   &strOut),
        0)
        << strOut;
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);
    EXPECT_NE(strOut.find("Random 4 KiB transfers (IOPS)\n  Read QD1   "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Card classes. Estimate from figures measured through this reader"),
              std::string::npos);
    EXPECT_NE(strOut.find("\n  A2   "), std::string::npos) << strOut;
}

// A report that could not be saved is refused before the run: a folder that is not there, a
// folder as the report, a file as the folder. Nothing is measured (no packet line, no MiB of the
// range test written back), and the message names the report.
TEST(CliSpeedHtml, UnwritableReportIsRefusedBeforeTheRun) {
#ifndef VORNIK_CLI_IMAGES
    GTEST_SKIP() << "--html needs the program built with the GUI libraries";
#endif
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 16 << 20));
    ASSERT_EQ(::mkdir(dir.File("folder.htm").c_str(), 0700), 0);
    std::ofstream(dir.File("plain")) << "x";
    const std::string cases[] = {
        "/nonexistent/x.htm",    dir.File("no/such/report.html"), dir.File("folder.htm"),
        dir.File("folder.htm/"), dir.File("plain/report.html"),
    };
    for (const std::string& strHtml : cases) {
        std::string strOut;
        EXPECT_EQ(RunCommandBounded({"sh", "-c",
                                     "XDG_CACHE_HOME=" + Quote(dir.Path()) + " " + Quote(VORNIK_CLI_PATH) +
                                         " speed --direct -y --html " + Quote(strHtml) + " " +
                                         Quote(strImage) + " </dev/null 2>&1"},
                                    std::chrono::seconds(20), &strOut),
                  1)
            << strHtml << "\n"
            << strOut;
        EXPECT_NE(strOut.find("--html " + strHtml + ": "), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("packet"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Data packet transfer speed"), std::string::npos) << strOut;
    }
}

// The charts come from a module the program opens for --html: a program without it (here a copy
// of the program alone in a folder) says so before the run and measures nothing, rather than
// after minutes of testing.
TEST(CliSpeedHtml, MissingChartModuleIsReportedBeforeTheRun) {
#ifndef VORNIK_CLI_IMAGES
    GTEST_SKIP() << "--html needs the program built with the GUI libraries";
#endif
    CTempDir dir;
    const std::string strProgram = dir.File("vornik-cli");
    ASSERT_EQ(RunCommand({"cp", VORNIK_CLI_PATH, strProgram}), 0);
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 16 << 20));
    std::string strOut;
    EXPECT_EQ(RunCommandBounded({"sh", "-c",
                                 "XDG_CACHE_HOME=" + Quote(dir.Path()) + " " + Quote(strProgram) +
                                     " speed --direct -y --html " + Quote(dir.File("r.html")) + " " +
                                     Quote(strImage) + " </dev/null 2>&1"},
                                std::chrono::seconds(20), &strOut),
              1)
        << strOut;
    EXPECT_NE(strOut.find("not started: the chart module vornik-speed-charts.so"), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find(dir.File("vornik-speed-charts.so") + ": not there"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("packet"), std::string::npos) << strOut;
    EXPECT_FALSE(Exists(dir.File("r.html")));
}

// 64 MiB at 20 ms per MiB; with bSlowStretch MiB 20-27 take 260 ms per MiB (13 times as long).
FAULTDISK_CONFIG SlowCard(bool bSlowStretch) {
    FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(64 << 20).Slow(0, (64 << 11) - 1, 20000);
    if (bSlowStretch)
        config.Slow(20 << 11, (28 << 11) - 1, 240000);
    return config;
}

class CliSpeedRig : public ::testing::Test {
  protected:
    void SetUp() override { VORNIK_REQUIRE_FUSE(); }
};

TEST_F(CliSpeedRig, SlowStretchIsNamedInTextAndJson) {
    CFaultDisk disk(SlowCard(true));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    std::string strOut;
    ASSERT_EQ(Cli("speed " + disk.Node() + " --direct --no-range", strOut), 0) << strOut;
    EXPECT_EQ(strOut.find("slower than"), std::string::npos) << strOut; // no range, no regions

    ASSERT_EQ(Cli("speed " + disk.Node() + " --direct", strOut), 0) << strOut;
    for (const char* psz : {"\n  MiB 20\u201327: read ", "\n  MiB 20\u201327: write "})
        EXPECT_NE(strOut.find(psz), std::string::npos) << psz << "\n" << strOut;
    EXPECT_EQ(strOut.find("MiB 28"), std::string::npos) << strOut;

    ASSERT_EQ(Cli("speed " + disk.Node() + " --direct --json", strOut), 0) << strOut;
    EXPECT_NE(strOut.find("\"slow_regions\":[{\"first_mib\":20,\"last_mib\":27,\"direction\":\"read\","),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("{\"first_mib\":20,\"last_mib\":27,\"direction\":\"write\","), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("\"per_mib\":{\"read\":["), std::string::npos) << strOut;
}

TEST_F(CliSpeedRig, UniformCardNamesNoSlowRegion) {
    CFaultDisk disk(SlowCard(false));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    std::string strOut;
    ASSERT_EQ(Cli("speed " + disk.Node() + " --direct --json", strOut), 0) << strOut;
    EXPECT_NE(strOut.find("\"slow_regions\":[]"), std::string::npos) << strOut;
}

} // namespace
