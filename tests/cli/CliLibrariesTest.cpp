#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every shared object the loader maps for the program before main (ldd: the whole closure, not
// only the program's own NEEDED entries), one "name => path" line each.
std::string LoadedLibraries(const std::string& strProgram) {
    std::string strOut;
    EXPECT_EQ(RunCommand({"ldd", strProgram}, &strOut), 0) << strOut;
    return strOut;
}

} // namespace

// Only `speed --html` draws charts, through a module it opens then; every command starts without
// Qt's GUI side and the graphics stack under it, which would cost each run tens of milliseconds.
TEST(CliLibraries, CommandLineLoadsNoGuiLibraries) {
    const std::string strLibraries = LoadedLibraries(VORNIK_CLI_PATH);
    ASSERT_NE(strLibraries.find("libc.so"), std::string::npos) << strLibraries;
    for (const char* pszGui : {"libQt6Widgets", "libQt6Charts", "libQt6Gui", "libQt6OpenGL", "libGL",
                               "libEGL", "libX11", "libxcb"})
        EXPECT_EQ(strLibraries.find(pszGui), std::string::npos) << pszGui << " is loaded:\n" << strLibraries;
}

// A program with the C++ run-time linked in must keep it to itself: were it to export any of it
// (operator new, std::cout), the shared libstdc++ that the chart module's Qt brings would bind
// to the program's copies and run on state it never set up.
TEST(CliLibraries, LinkedInRuntimeStaysPrivate) {
    if (LoadedLibraries(VORNIK_CLI_PATH).find("libstdc++") != std::string::npos)
        GTEST_SKIP() << "this build uses the shared libstdc++";
    std::string strSymbols;
    ASSERT_EQ(RunCommand({"nm", "-D", "--defined-only", VORNIK_CLI_PATH}, &strSymbols), 0) << strSymbols;
    EXPECT_EQ(strSymbols.find(" _Z"), std::string::npos) << strSymbols;
}
