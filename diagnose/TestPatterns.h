#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kMaxPatterns = 10;

// The list item after RANDOM and the file's patterns: every sector carries its own offset, so
// the read-back tells where data really went (fake capacity), not only that it differs.
constexpr const char* kAddressPatternItem = "ADDRESS";

// The patterns of "PATTERNS.TXT": a heading line, then up to ten lines of hexadecimal digits.
struct TEST_PATTERNS {
    uint8_t byPatterns[kMaxPatterns] = {};
    int nPatternCount = 0;
    // The list text of each pattern: "0x" followed by the line as read.
    std::vector<std::string> items;
};

// The byte a pattern line gives: the low 8 bits of the hexadecimal number at its start (leading
// blanks, optional sign and "0x" allowed, as "%x" reads it); 0 when there is none.
uint8_t ParsePatternLine(const std::string& strLine);
TEST_PATTERNS ParsePatternsText(const std::string& strFileText);

// Looks for "PATTERNS.TXT" in the current folder first, then in the configuration folder.
// False when neither can be read; patterns is then empty.
bool LoadPatternsFile(TEST_PATTERNS& patterns, const std::string& strConfigFolder);

// A start that finds no pattern file in the current folder nor in the configuration folder
// copies the installed default (strDefaultPath) into the configuration folder, where the user
// can edit it, as the option file is created when missing. An existing file is never replaced.
// True when the copy was made.
bool CopyDefaultPatternsFile(const std::string& strConfigFolder, const std::string& strDefaultPath);

// What the pattern list's item nIndex stands for: 0 RANDOM, 1..nPatternCount the file's
// patterns, the item after them ADDRESS.
struct PATTERN_CHOICE {
    bool bRandom = false;
    bool bAddress = false;
    uint8_t byPattern = 0;
};
PATTERN_CHOICE ChoosePattern(const TEST_PATTERNS& patterns, int nIndex);
