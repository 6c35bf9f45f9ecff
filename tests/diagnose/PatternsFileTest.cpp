/*
 * Checks how pattern files are read, from a single line up to the choice of file. The first line
 * of a text is a heading, and at most ten lines after it become patterns, each kept as a byte and
 * as a display text. The file tests work in a temporary current folder and a separate
 * configuration folder, because LoadPatternsFile looks in the first before the second.
 * CopyDefaultPatternsFile may fill the configuration folder only when neither place has a file.
 */
#include "diagnose/TestPatterns.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

struct LineCase {
    const char* pszLine;
    uint8_t byExpect;
};

// Reading stops at the first character that is not a hex digit, and no digits at all give 0. Only
// the low eight bits stay: "1FF" gives 0xFF, "100" gives 0x00 and "-1" gives 0xFF.
TEST(PatternLine, ReadsLikeHexScanAndKeepsTheLowByte) {
    const LineCase cases[] = {{"55", 0x55},     {"AA", 0xAA},   {"aa", 0xAA},   {"FF", 0xFF},
                              {"1FF", 0xFF},    {"100", 0x00},  {"zz", 0x00},   {"", 0x00},
                              {"  7e", 0x7E},   {"0x3C", 0x3C}, {"0XC3", 0xC3}, {"0x", 0x00},
                              {"12 34", 0x12},  {"5g", 0x05},   {"-1", 0xFF},   {"123456789ABCDEF0123", 0x23},
                              {"\t0xab;", 0xAB}};
    for (const auto& c : cases)
        EXPECT_EQ(ParsePatternLine(c.pszLine), c.byExpect) << '"' << c.pszLine << '"';
}

TEST(PatternsText, HeadingOnlyGivesNoPatterns) {
    for (const char* psz : {"", "Patterns\r\n", "Patterns"}) {
        TEST_PATTERNS p = ParsePatternsText(psz);
        EXPECT_EQ(p.nPatternCount, 0);
        EXPECT_TRUE(p.items.empty());
    }
}

TEST(PatternsText, TwelveLinesGiveTheFirstTen) {
    std::string s = "Test patterns\r\n";
    for (int i = 1; i <= 12; ++i)
        s += std::to_string(i) + "0\r\n";
    TEST_PATTERNS p = ParsePatternsText(s);
    ASSERT_EQ(p.nPatternCount, 10);
    ASSERT_EQ(p.items.size(), 10u);
    EXPECT_EQ(p.byPatterns[0], 0x10);
    EXPECT_EQ(p.byPatterns[9], 0x00); // "100"
    EXPECT_EQ(p.items[0], "0x10");
    // The display text keeps the digit that the byte above lost.
    EXPECT_EQ(p.items[9], "0x100");
}

TEST(PatternsText, ListTextsAreTheLinesAsRead) {
    // Five lines follow the heading. The blank one counts as a pattern of 0, and the last one
    // counts although no line end closes it.
    TEST_PATTERNS p = ParsePatternsText("heading\nFF\r\n100\nzz\n\n0x55");
    ASSERT_EQ(p.nPatternCount, 5);
    const uint8_t expect[] = {0xFF, 0x00, 0x00, 0x00, 0x55};
    // Each text is "0x" put before the line without its line end, whether or not the line is valid
    // hex or already has a prefix.
    const char* items[] = {"0xFF", "0x100", "0xzz", "0x", "0x0x55"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.byPatterns[i], expect[i]) << i;
        EXPECT_EQ(p.items[i], items[i]) << i;
    }
}

class PatternsFile : public ::testing::Test {
  protected:
    // The current folder belongs to the whole process, so it is saved here and put back in
    // TearDown, which runs before m_work is destroyed.
    void SetUp() override {
        m_strOldCwd = std::filesystem::current_path().string();
        std::filesystem::create_directories(m_work.Path() + "/cwd");
        std::filesystem::create_directories(m_work.Path() + "/config");
        std::filesystem::current_path(m_work.Path() + "/cwd");
    }
    void TearDown() override { std::filesystem::current_path(m_strOldCwd); }
    // Ends in a slash because the tests append the file name directly.
    std::string Config() const { return m_work.Path() + "/config/"; }

    CTempDir m_work;
    std::string m_strOldCwd;
};

TEST_F(PatternsFile, MissingEverywhereFails) {
    TEST_PATTERNS p;
    // A stale count, to show that a failed load clears the patterns too.
    p.nPatternCount = 3;
    EXPECT_FALSE(LoadPatternsFile(p, Config()));
    EXPECT_EQ(p.nPatternCount, 0);
    EXPECT_TRUE(p.items.empty());
}

TEST_F(PatternsFile, CurrentFolderComesBeforeConfigFolder) {
    std::ofstream(Config() + "PATTERNS.TXT") << "h\n11\n";
    TEST_PATTERNS p;
    ASSERT_TRUE(LoadPatternsFile(p, Config()));
    ASSERT_EQ(p.nPatternCount, 1);
    EXPECT_EQ(p.byPatterns[0], 0x11);

    std::ofstream("PATTERNS.TXT") << "h\n22\n33\n";
    // The same object is loaded again: the two new patterns replace the old one and are not added
    // to it.
    ASSERT_TRUE(LoadPatternsFile(p, Config()));
    ASSERT_EQ(p.nPatternCount, 2);
    EXPECT_EQ(p.byPatterns[0], 0x22);
}

// A first start copies the installed default into the configuration folder, and only then: a
// pattern file the user has (here or in the configuration folder) is never replaced or shadowed.
TEST_F(PatternsFile, DefaultIsCopiedOnlyWhenNoneExists) {
    const std::string strDefault = m_work.File("default.txt");
    std::ofstream(strDefault) << "Default\r\nA5\r\n5A\r\n";
    const struct {
        const char* pszCwd;    // PATTERNS.TXT in the current folder, or null
        const char* pszConfig; // PATTERNS.TXT in the configuration folder, or null
        bool bDefault;         // the default file exists
        bool bCopied;
        // An empty list also means that LoadPatternsFile must return false.
        std::vector<uint8_t> loaded; // what LoadPatternsFile then gives
    } cases[] = {
        {nullptr, nullptr, true, true, {0xA5, 0x5A}},
        {"h\n22\n", nullptr, true, false, {0x22}},
        {nullptr, "h\n11\n", true, false, {0x11}},
        {nullptr, nullptr, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszCwd ? "cwd " : "") + (c.pszConfig ? "config " : "") +
                     (c.bDefault ? "default" : "no default"));
        // Both folders are shared by the rows, so what the last row left is cleared first;
        // removing a file that is not there is no error.
        std::filesystem::remove("PATTERNS.TXT");
        std::filesystem::remove(Config() + "PATTERNS.TXT");
        if (c.pszCwd)
            std::ofstream("PATTERNS.TXT") << c.pszCwd;
        if (c.pszConfig)
            std::ofstream(Config() + "PATTERNS.TXT") << c.pszConfig;
        const std::string strFrom = c.bDefault ? strDefault : m_work.File("none.txt");
        EXPECT_EQ(CopyDefaultPatternsFile(Config(), strFrom), c.bCopied);
        TEST_PATTERNS p;
        EXPECT_EQ(LoadPatternsFile(p, Config()), !c.loaded.empty());
        EXPECT_EQ(std::vector<uint8_t>(p.byPatterns, p.byPatterns + p.nPatternCount), c.loaded);
        // The user's own file must come through byte for byte.
        if (c.pszConfig) {
            std::ifstream in(Config() + "PATTERNS.TXT");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.pszConfig);
        }
        // Nothing but the pattern file itself is left in the configuration folder.
        size_t nFiles = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Config()))
            ++nFiles;
        // One file if it was copied or was there before, otherwise none, so a failed copy must not
        // leave an empty file either.
        EXPECT_EQ(nFiles, c.bCopied || c.pszConfig ? 1u : 0u);
    }
}

} // namespace
