#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A count or position below zero is the parser's error (CLI11's codes, ValidationError and up),
// before any disk is opened: the card image must come out untouched.
TEST(CliArguments, NegativeNumbersAreRefused) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    std::ofstream(strImage, std::ios::binary) << std::string(8u << 20, '\x5A');
    const std::string strBefore = ReadAll(strImage);
    const std::vector<std::vector<std::string>> cases = {
        {"dump", strImage, "--pos", "-1"},
        {"dump", strImage, "--pos=-1"},
        {"dump", strImage, "--pos", "-0x10"},
        {"dump", strImage, "--pos", "0", "--size", "-1"},
        {"diagnose", strImage, "-y", "--cycles", "-1"},
        {"diagnose", strImage, "-y", "--error-limit", "-1"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{VORNIK_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string strOut;
        const int nExit = RunCommand(argv, &strOut);
        std::string strCase;
        for (const auto& a : args)
            strCase += a + " ";
        EXPECT_GE(nExit, 105) << strCase;
        EXPECT_LE(nExit, 110) << strCase;
        EXPECT_EQ(strOut, "") << strCase;
    }
    EXPECT_TRUE(ReadAll(strImage) == strBefore);
}

std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += a + " ";
    return s;
}

// Options that contradict each other, and numbers that are not numbers or lie out of range, are
// refused by the parser (CLI11's exit codes, 100 and up) before any disk is opened: nothing runs,
// nothing is printed on stdout, and the image keeps every byte. Each case would otherwise run a
// test that moves nothing, quietly drops one of the options, or takes NaN for a duration.
TEST(CliArguments, ContradictionsAndNonNumbersAreRefused) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    std::ofstream(strImage, std::ios::binary) << std::string(8u << 20, '\x5A');
    const std::string strBefore = ReadAll(strImage);
    const std::vector<std::vector<std::string>> cases = {
        // diagnose: options that undo one another
        {"diagnose", strImage, "-y", "--read-only", "--write-only"},
        {"diagnose", strImage, "-y", "--qtest", "--non-destructive"},
        {"diagnose", strImage, "-y", "--qtest", "--pattern", "55"},
        {"diagnose", strImage, "-y", "--qtest", "--read-only"},
        {"diagnose", strImage, "-y", "--qtest", "--write-only"},
        {"diagnose", strImage, "-y", "--qtest", "--no-verify"},
        {"diagnose", strImage, "-y", "--qtest", "--cycles", "2"},
        {"diagnose", strImage, "-y", "--non-destructive", "--read-only"},
        {"diagnose", strImage, "-y", "--non-destructive", "--pattern", "55"},
        {"diagnose", strImage, "-y", "--non-destructive", "--pattern", "random"},
        {"diagnose", strImage, "-y", "--resume", "--pattern", "55"},
        {"diagnose", strImage, "-y", "--resume", "--cycles", "3"},
        {"diagnose", strImage, "-y", "--resume", "--non-destructive"},
        {"diagnose", strImage, "-y", "--error-limit", "5", "--stop-at-error"},
        // diagnose: numbers
        {"diagnose", strImage, "-y", "--cycles", "nan"},
        {"diagnose", strImage, "-y", "--cycles", "inf"},
        {"diagnose", strImage, "-y", "--cycles", "0"},
        {"diagnose", strImage, "-y", "--cycles", "101"},
        {"diagnose", strImage, "-y", "--cycles", "1.5"},
        {"diagnose", strImage, "-y", "--cycles", "4294967297"},
        {"diagnose", strImage, "-y", "--error-limit", "nan"},
        {"diagnose", strImage, "-y", "--error-limit", "0"},
        {"diagnose", strImage, "-y", "--error-limit", "101"},
        // speed
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "nan"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "NaN"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "inf"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "-inf"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "1e999"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "0"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "-1"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "600.5"},
        {"speed", strImage, "-y", "--direct", "--iops", "--iops-seconds", "ten"},
        {"speed", strImage, "-y", "--direct", "--iops-seconds", "1"}, // no random-transfer test to time
        {"speed", strImage, "-y", "--direct", "--title", "Card"},     // no report to title
        // dump
        {"dump", strImage, "--pos", "nan"},
        {"dump", strImage, "--pos", "inf"},
        {"dump", strImage, "--pos", "1.5"},
        {"dump", strImage, "--pos", "18446744073709551616"},
        {"dump", strImage, "--pos", "0", "--size", "nan"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{VORNIK_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string strOut;
        const int nExit = RunCommandBounded(argv, std::chrono::seconds(30), &strOut);
        EXPECT_GE(nExit, 100) << Joined(args);
        EXPECT_LE(nExit, 114) << Joined(args);
        EXPECT_EQ(strOut, "") << Joined(args);
    }
    EXPECT_TRUE(ReadAll(strImage) == strBefore);
}

// Disks and images below one 512-byte sector: every command ends with a sentence instead of a
// signal, a writing command refuses before it asks, writes or creates anything (no journal, no
// saved state in the cache folder), and the image is left as it was.
TEST(CliArguments, ImageBelowOneSectorEndsEveryCommandCleanly) {
    CTempDir dir;
    const std::string strCache = dir.File("cache");
    ASSERT_EQ(::mkdir(strCache.c_str(), 0700), 0);
    CScopedEnv cache("XDG_CACHE_HOME", strCache);
    const struct {
        std::vector<std::string> args;
        bool bRefused; // exit code 1 or 3 with a reason; otherwise only "no signal" is asked
    } commands[] = {
        {{"probe", "--yes"}, true},
        {{"probe", "--yes", "--destructive"}, true},
        {{"diagnose", "-y"}, true},
        {{"diagnose", "-y", "--read-only"}, true},
        {{"diagnose", "-y", "--non-destructive"}, true},
        {{"speed", "-y", "--direct"}, true},
        {{"speed", "-y", "--direct", "--iops"}, true},
        {{"speed", "-y"}, true},
        {{"dump", "--pos", "0"}, true},
        {{"report"}, false},
        {{"list", "-d"}, false},
    };
    for (uint64_t nBytes : {0, 100, 511}) {
        const std::string strImage = dir.File("tiny" + std::to_string(nBytes) + ".img");
        std::ofstream(strImage, std::ios::binary) << std::string(nBytes, '\x33');
        for (const auto& c : commands) {
            std::vector<std::string> argv{VORNIK_CLI_PATH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.push_back(strImage);
            const std::string strCase = Joined(c.args) + std::to_string(nBytes) + " bytes";
            const int nExit = RunCommandBounded(argv, std::chrono::seconds(60), nullptr);
            EXPECT_GE(nExit, 0) << strCase; // -1: killed by a signal
            if (c.bRefused) {
                EXPECT_TRUE(nExit == 1 || nExit == 3) << strCase << ": " << nExit;
            }
            EXPECT_EQ(ReadAll(strImage), std::string(nBytes, '\x33')) << strCase;
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::recursive_directory_iterator(strCache))
                if (!e.is_directory())
                    left.push_back(e.path().string());
            EXPECT_TRUE(left.empty()) << strCase << ": " << left.front();
        }
    }
    // The probe says why, on stderr.
    std::string strOut;
    RunCommand({"sh", "-c",
                std::string("'") + VORNIK_CLI_PATH + "' probe --yes '" + dir.File("tiny100.img") + "' 2>&1"},
               &strOut);
    EXPECT_NE(strOut.find("holds only 100 bytes, less than one sector of 512 bytes"), std::string::npos)
        << strOut;
}

// Both programs print the project's version, without a display for the window program.
TEST(CliArguments, VersionOfBothPrograms) {
    struct {
        const char* pszProgram;
        std::string strExpected;
    } const cases[] = {
        {VORNIK_CLI_PATH, "vornik-cli " VORNIK_VERSION "\n"},
#ifdef VORNIK_GUI_PATH
        {VORNIK_GUI_PATH, "Vornik " VORNIK_VERSION "\n"},
#endif
    };
    for (const auto& c : cases) {
        std::string strOut;
        EXPECT_EQ(RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                              c.pszProgram, "--version"},
                             &strOut),
                  0)
            << c.pszProgram;
        EXPECT_EQ(strOut, c.strExpected) << c.pszProgram;
    }
}

} // namespace
