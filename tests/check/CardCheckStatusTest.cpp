// What the live table of a check says while a surface test checks the capacity: the capacity
// probe before the passes (a small card) as the capacity step with the probe's own percent; the
// check a larger card's first write pass makes as part of that pass, as the surface step with the
// test's percent, never as a capacity step holding the surface test's percent.
#include "check/CardCheck.h"
#include "tests/support/TestUtil.h"
#include "tests/support/YesAsker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t M = 1ull << 20;

} // namespace

TEST(CardCheckStatus, ShowsTheStepThatRunsWithItsOwnPercent) {
    struct CASE {
        uint64_t nBytes;
        bool bProbeFirst; // too small for the check inside the first write pass
    };
    for (const CASE& c : {CASE{24 * M, true}, CASE{208 * M, false}}) {
        SCOPED_TRACE(std::to_string(c.nBytes / M) + " MiB");
        CTempDir dir;
        CScopedEnv cache("XDG_CACHE_HOME", dir.Path());
        const std::string strImage = dir.File("card.img");
        ASSERT_TRUE(MakeSparseFile(strImage, c.nBytes));
        CYesAsker asker;
        CRunControl control;
        CARD_CHECK_OPTIONS options;
        options.eSurface = ECheckSurface::Full;
        CCardCheck check(strImage, options, asker, control);
        std::atomic<bool> bDone{false};
        CARD_CHECK_RESULT result;
        std::thread worker([&] {
            result = check.Run();
            bDone = true;
        });
        std::vector<CARD_CHECK_STATUS> samples;
        while (!bDone) {
            samples.push_back(check.Status());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        EXPECT_EQ(result.eOutcome, ECheckOutcome::Genuine) << CardCheckVerdictText(result);
        int nMaxCapacityPercent = -1;
        bool bPasses = false; // the surface test's passes have got somewhere
        for (const CARD_CHECK_STATUS& s : samples) {
            if (s.eStep == ECheckStep::Capacity) {
                EXPECT_FALSE(bPasses) << "capacity " << s.nPercent << "% after the passes began";
                nMaxCapacityPercent = std::max(nMaxCapacityPercent, s.nPercent);
            }
            bPasses |= s.eStep == ECheckStep::Surface && s.nPercent > 0;
        }
        EXPECT_TRUE(bPasses);
        if (c.bProbeFirst)
            EXPECT_GT(nMaxCapacityPercent, 0) << "the probe's progress is not shown";
        else
            EXPECT_EQ(nMaxCapacityPercent, -1) << "a capacity step the first write pass does not have";
    }
}
