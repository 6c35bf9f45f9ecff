#include "common/RunTime.h"
#include "tests/support/FakeRunClock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RunTimeEstimate, TextAlongARun) {
    // Each step advances the run's clock, then reports how much is done.
    struct {
        std::chrono::seconds tAdvance;
        double dDone;
        const char* pszText;
    } steps[] = {
        {0s, 0.0, "Elapsed 0:00:00"},
        {2s, 0.10, "Elapsed 0:00:02"},                            // too early to tell
        {58s, 0.005, "Elapsed 0:01:00"},                          // too little done to tell
        {132s, 0.25, "Elapsed 0:03:12, remaining about 0:09:36"}, // 192 s for a quarter
        {0s, 0.5, "Elapsed 0:03:12, remaining about 0:03:12"},    // average rate, not the last step's
        {3600s * 11 + 1608s, 0.99, "Elapsed 11:30:00, remaining about 0:06:58"},
        {10s, 1.5, "Elapsed 11:30:10, remaining about 0:00:00"}, // clamped
    };
    CFakeRunClock clock;
    clock.Advance(1h); // the run starts at a non-zero time
    CRunTimeEstimate estimate(clock);
    for (const auto& s : steps) {
        clock.Advance(s.tAdvance);
        estimate.Update(s.dDone);
        EXPECT_EQ(estimate.Text(), s.pszText) << s.dDone;
    }
}

TEST(RunTimeEstimate, DurationFormat) {
    EXPECT_EQ(FormatRunDuration(0s), "0:00:00");
    EXPECT_EQ(FormatRunDuration(59s), "0:00:59");
    EXPECT_EQ(FormatRunDuration(3599s), "0:59:59");
    EXPECT_EQ(FormatRunDuration(100h + 1s), "100:00:01");
    EXPECT_EQ(FormatRunDuration(-5s), "0:00:00");
}

} // namespace
