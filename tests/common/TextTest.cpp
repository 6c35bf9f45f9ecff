#include "common/Text.h"

#include <gtest/gtest.h>

namespace {

// One size per disk wherever it is named: MB of 2^20 bytes, two decimals, rounded.
TEST(Text, DiskSizeIsInMbOfTwoToTheTwenty) {
    const struct {
        uint64_t nBytes;
        const char* pszShown;
    } cases[] = {
        {0, "0.00 MB"},
        {256ull << 20, "256.00 MB"},     // a 256 MiB card, not "251" (whole cylinders) nor "268"
        {(1ull << 20) - 1, "1.00 MB"},   // rounded, not cut
        {15931539456ull, "15193.50 MB"}, // a "16 GB" card
        {(4096ull << 20) + (1ull << 19), "4096.50 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDiskSize(c.nBytes), c.pszShown) << c.nBytes;
        EXPECT_EQ(DiskSizeMB(c.nBytes) + " MB", c.pszShown) << c.nBytes;
    }
}

} // namespace
