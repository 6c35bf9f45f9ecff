#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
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
