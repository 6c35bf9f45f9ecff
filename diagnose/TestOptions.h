#pragma once

#include <cstdint>
#include <string>

// The eight settings that shape a surface test. BOOL fields hold 0 or 1 and are tested for
// equality with 1, so a stray value from an old file never switches an option on.
struct TEST_OPTIONS {
    int32_t bQuickTest = 1;
    int32_t bReadOnly = 0;
    int32_t bWriteOnly = 0;
    int32_t bVerify = 1;
    int32_t bStopAtError = 1;
    int32_t bFormatAfterDone = 0;
    int32_t nFormatType = 0; // 0 FAT16, 1 FAT32
    uint32_t nErrLimit = 50;
};

bool operator==(const TEST_OPTIONS& a, const TEST_OPTIONS& b);

// "OPTIONS.INI" in the user's configuration folder.
std::string GetOptionsPath();

// Reads the option text as the file holds it: every key is found by its first occurrence
// anywhere in the text, so line order, foreign lines and repeated keys do not matter. Keys that
// are missing keep their defaults.
TEST_OPTIONS ParseOptionsText(const std::string& strFileText);
// The whole file content: eight "Key=Value" lines ended by CR LF, in the fixed order.
std::string FormatOptionsText(const TEST_OPTIONS& options);

// Fills options from the file; when the file cannot be read it is created with the defaults
// (and options holds the defaults, whether or not the file could be created).
void LoadOptionsFile(const std::string& strPath, TEST_OPTIONS& options);
// Rewrites an existing file; a missing or unwritable file is left alone (false).
bool SaveOptionsFile(const std::string& strPath, const TEST_OPTIONS& options);
