#include "diagnose/TestPatterns.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

struct LineCase {
    const char* pszLine;
    uint8_t byExpect;
};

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
    EXPECT_EQ(p.items[9], "0x100");
}

TEST(PatternsText, ListTextsAreTheLinesAsRead) {
    TEST_PATTERNS p = ParsePatternsText("heading\nFF\r\n100\nzz\n\n0x55");
    ASSERT_EQ(p.nPatternCount, 5);
    const uint8_t expect[] = {0xFF, 0x00, 0x00, 0x00, 0x55};
    const char* items[] = {"0xFF", "0x100", "0xzz", "0x", "0x0x55"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.byPatterns[i], expect[i]) << i;
        EXPECT_EQ(p.items[i], items[i]) << i;
    }
}

class PatternsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strOldCwd = std::filesystem::current_path().string();
        std::filesystem::create_directories(m_work.Path() + "/cwd");
        std::filesystem::create_directories(m_work.Path() + "/config");
        std::filesystem::current_path(m_work.Path() + "/cwd");
    }
    void TearDown() override { std::filesystem::current_path(m_strOldCwd); }
    std::string Config() const { return m_work.Path() + "/config/"; }

    CTempDir m_work;
    std::string m_strOldCwd;
};

TEST_F(PatternsFile, MissingEverywhereFails) {
    TEST_PATTERNS p;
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
    ASSERT_TRUE(LoadPatternsFile(p, Config()));
    ASSERT_EQ(p.nPatternCount, 2);
    EXPECT_EQ(p.byPatterns[0], 0x22);
}

} // namespace
