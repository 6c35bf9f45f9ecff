/*
 * Runs the test engine in-process against disks held in memory and checks its order of transfers,
 * error reports, stop rules, progress figures and closing summary. A fixture ties together a job,
 * its options, a run control on a fake clock and a recorder; Prepare builds the job, Run passes it
 * to DiagThreadProc, and the tests read the outcome, the recorder and the device's counters.
 * Transfer hooks look at or disturb a run from inside it, at an exact offset. The first fixture
 * makes plain jobs, the later one large requests with failures probed, and separate tests cover
 * pass lists, texts and the pattern comparison.
 */
#include "diagnose/DiagEngine.h"
#include "common/Units.h"
#include "diagnose/DiagSummary.h"
#include "diagnose/PatternCompare.h"
#include "tests/diagnose/DiagRecorder.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

DISK_SIZE_INFO SizeOf(uint64_t nSectors, uint32_t nSpt = 63) {
    DISK_SIZE_INFO d;
    d.TotalSectors = nSectors;
    // Whole tracks only; the remainder is the tail. With 63 sectors a track, 1,000,001 sectors
    // give 15873 tracks (999,999 sectors) and a tail of 2.
    d.TotalTracks = nSectors / nSpt;
    d.BytesPerSector = 512;
    d.BytesPerTrack = nSpt * 512;
    return d;
}

// Table cases are named after their pszName.
template <class T> std::string CaseName(const ::testing::TestParamInfo<T>& info) {
    // GoogleTest accepts letters, digits and underscores in these names, and they must be unique
    // within a table.
    return info.param.pszName;
}

struct CJobFixture : public ::testing::Test {
    void Prepare(BlockDevice& dev, uint64_t nSectors, std::initializer_list<TEST_PASS> passes,
                 uint32_t nCycles = 1) {
        // Starts from an empty job, so a test may call this again for another run. The recorder
        // and the control are not reset and carry over unless the test replaces them.
        m_job = TEST_JOB{};
        m_job.SizeInfo = SizeOf(nSectors);
        m_job.hDevice = &dev;
        m_job.nCycles = nCycles;
        // The job points at the options and does not copy them, so a test may still change
        // m_options between Prepare and Run.
        m_job.pOptions = &m_options;
        for (const auto& p : passes)
            m_job.Passes[m_job.nPassCount++] = p;
    }
    DiagOutcome Run() { return DiagThreadProc(m_job, m_rec, m_control); }

    CFakeRunClock m_clock;
    // Built from m_clock, which must therefore be declared, and so constructed, first.
    CRunControl m_control{m_clock};
    TEST_OPTIONS m_options;
    TEST_JOB m_job;
    CDiagRecorder m_rec;
};

// Both passes use the same byte, so a read after a write finds what it expects on a sound device.
const TEST_PASS kWrite{PASS_WRITE, 0xA5, 0, 0};
const TEST_PASS kRead{PASS_READ, 0xA5, 0, 0};

using DiagEngine = CJobFixture;

TEST_F(DiagEngine, WorkedProgressExample) {
    // 1,000,001 sectors claimed over 1 MiB of memory: one pattern byte reads back fine anyway.
    MemoryBlockDevice dev(1 << 20);
    dev.SetFakeCapacity(1000001ull * 512);
    // Without the quick mode each transfer is one sector, which the exact counts at the end of the
    // test rely on.
    m_options.bQuickTest = 0;
    Prepare(dev, 1000001, {kWrite, kRead}, 3);
    int nPass = 0, nSeenMid = 0, nSeenLast = 0;
    // The largest value makes the very first transfer look like a step backwards, so it counts as
    // the start of pass 1.
    uint64_t nPrev = UINT64_MAX;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t) {
        if (nOffset < nPrev)
            ++nPass; // passes restart at offset 0
        nPrev = nOffset;
        if (nPass == 1 && nOffset == 500000ull * 512) {
            ++nSeenMid;
            // Halfway through the first of a cycle's two passes is 25 percent of the cycle. Over
            // three cycles it is half of one pass in six, 1/12 or 8.3 percent, shown as 8.
            EXPECT_EQ(m_control.Progress().nPercent.load(), 25);
            EXPECT_EQ(m_control.Progress().nTotalPercent.load(), 8);
            EXPECT_EQ(m_control.Progress().nPosition.load(), 500000u);
            EXPECT_EQ(m_control.Progress().nAction.load(), PASS_WRITE);
        }
        if (nPass == 6 && nOffset == 1000000ull * 512) {
            ++nSeenLast;
            // During the last sector the cycle already shows 100 while the total still shows 99.
            EXPECT_EQ(m_control.Progress().nPercent.load(), 100);
            EXPECT_EQ(m_control.Progress().nTotalPercent.load(), 99);
        }
    });
    EXPECT_EQ(Run(), DIAG_FINISHED);
    // Expectations inside a hook prove nothing if the hook never gets to them, so each point must
    // have been met exactly once.
    EXPECT_EQ(nSeenMid, 1);
    EXPECT_EQ(nSeenLast, 1);
    EXPECT_TRUE(m_rec.errors.empty());
    EXPECT_EQ(m_rec.nFinished, 1);
    EXPECT_EQ(dev.WriteCount(), 3u * 1000001);
    EXPECT_EQ(dev.ReadCount(), 3u * 1000001);
}

TEST_F(DiagEngine, QuickModeWritesWholeTracksThenTheTail) {
    MemoryBlockDevice dev(1 << 20);
    dev.SetFakeCapacity(1000001ull * 512);
    // A write-bad sector in the tail (behind the last whole track, 999,999).
    dev.AddBadSectors(1000000, 1, MemoryBlockDevice::FailWrite);
    m_options.bStopAtError = 0;
    Prepare(dev, 1000001, {kWrite});
    ASSERT_EQ(m_job.SizeInfo.TotalTracks, 15873u);
    uint64_t nTracks = 0, nOther = 0, nTailOffset = 0, nTailBytes = 0;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nBytes) {
        // A track is 63 x 512 = 32256 bytes. The counter is also the number of the track expected
        // next, so one that is skipped, repeated or out of order falls into the other branch.
        if (nBytes == 32256 && nOffset == nTracks * 32256)
            ++nTracks;
        else {
            ++nOther;
            nTailOffset = nOffset;
            nTailBytes = nBytes;
        }
    });
    EXPECT_EQ(Run(), DIAG_FINISHED);
    EXPECT_EQ(nTracks, 15873u);
    EXPECT_EQ(nOther, 1u);
    // The tail starts behind 15873 whole tracks and holds the two sectors left over, 1024 bytes.
    EXPECT_EQ(nTailOffset, 15873ull * 32256);
    EXPECT_EQ(nTailBytes, 1024u);
    ASSERT_EQ(m_rec.errors.size(), 1u);
    // The report names 15872 x 63 = 999,936, the first sector of the last whole track, and not the
    // sector that failed.
    EXPECT_EQ(m_rec.errors[0].nSector, 999936u);
    EXPECT_EQ(m_rec.errors[0].nKind, ERR_WRITE);
    EXPECT_EQ(m_rec.errors[0].dwError, uint32_t(EIO));
}

TEST_F(DiagEngine, MediumSmallerThanATrackIsAllTail) {
    MemoryBlockDevice dev(40 * 512);
    Prepare(dev, 40, {kWrite, kRead});
    ASSERT_EQ(m_job.SizeInfo.TotalTracks, 0u);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    EXPECT_TRUE(m_rec.errors.empty());
    // 40 sectors do not fill a track of 63, so all of them go out in a single write. The next
    // check looks at the last byte to see that the end was reached.
    EXPECT_EQ(dev.WriteCount(), 1u);
    EXPECT_EQ(dev.Data()[40 * 512 - 1], 0xA5);
}

struct VerifyCase {
    const char* pszName;
    int32_t bVerify;
    int32_t bReadOnly;
    size_t nExpectErrors;
};
// GoogleTest finds this by its name and prints the case with it; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.pszName;
}

class DiagVerify : public CJobFixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(DiagVerify, OneErrorPerBlockThatDiffers) {
    const VerifyCase& c = GetParam();
    MemoryBlockDevice dev(64 * 512);
    // The device is filled with the pattern directly, so the read pass needs no write before it
    // and the differences planted below stay in place.
    std::fill(dev.Data().begin(), dev.Data().end(), 0xA5);
    // Block 3: many bytes differ; block 9: only its last byte; block 10 untouched.
    for (int i = 0; i < 512; i += 7)
        dev.Data()[3 * 512 + i] = 0;
    // This is byte 5119, the last one of block 9, with a single bit changed. A comparison that
    // stopped early would miss it.
    dev.Data()[10 * 512 - 1] = 0xA4;
    m_options.bQuickTest = 0;
    m_options.bStopAtError = 0;
    m_options.bVerify = c.bVerify;
    m_options.bReadOnly = c.bReadOnly;
    Prepare(dev, 64, {kRead});
    EXPECT_EQ(Run(), DIAG_FINISHED);
    ASSERT_EQ(m_rec.errors.size(), c.nExpectErrors);
    if (c.nExpectErrors == 2) {
        EXPECT_EQ(m_rec.errors[0].nSector, 3u);
        EXPECT_EQ(m_rec.errors[1].nSector, 9u);
        for (const auto& e : m_rec.errors) {
            // The transfer itself worked, so there is no system error to report, just the
            // difference in the data.
            EXPECT_EQ(e.nKind, ERR_VERIFY);
            EXPECT_EQ(e.dwError, 0u);
        }
    }
}

// The comparison takes place with bVerify exactly 1 and read-only off; a value of 2 does not
// switch it on, and read-only wins over verify.
INSTANTIATE_TEST_SUITE_P(Table, DiagVerify,
                         ::testing::Values(VerifyCase{"verify", 1, 0, 2}, VerifyCase{"verify_off", 0, 0, 0},
                                           VerifyCase{"read_only_never_compares", 1, 1, 0},
                                           VerifyCase{"stray_true_value_is_not_one", 2, 0, 0}),
                         CaseName<VerifyCase>);

struct StopRuleCase {
    const char* pszName;
    int32_t bStopAtError;
    uint32_t nErrLimit;
    size_t nExpectErrors;
};
void PrintTo(const StopRuleCase& c, std::ostream* os) {
    *os << c.pszName;
}

class DiagStopRule : public CJobFixture, public ::testing::WithParamInterface<StopRuleCase> {};

TEST_P(DiagStopRule, RunEndsAtTheRightError) {
    const StopRuleCase& c = GetParam();
    MemoryBlockDevice dev(200 * 512);
    // With each sector bad, error number n falls on sector n - 1, so the last reported sector
    // tells where the run ended.
    dev.AddBadSectors(0, 200);
    m_options.bQuickTest = 0;
    m_options.bStopAtError = c.bStopAtError;
    m_options.nErrLimit = c.nErrLimit;
    Prepare(dev, 200, {kWrite, kRead});
    EXPECT_EQ(Run(), DIAG_ENDED_BY_ERRORS);
    ASSERT_EQ(m_rec.errors.size(), c.nExpectErrors);
    EXPECT_EQ(m_rec.errors.back().nSector, c.nExpectErrors - 1);
    // A run ended by the error rule is neither finished nor aborted, so the recorder must have
    // seen neither ending.
    EXPECT_EQ(m_rec.nFinished + m_rec.nAborted, 0);
    EXPECT_TRUE(ErrorEndsRun(m_options, c.nExpectErrors));
    // The rule must not fire one error earlier: with a limit of 50 it holds at 51 and not at 50.
    // With stop-at-error set this lower bound is not checked.
    if (c.bStopAtError == 0) {
        EXPECT_FALSE(ErrorEndsRun(m_options, c.nExpectErrors - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DiagStopRule,
                         ::testing::Values(StopRuleCase{"stop_at_error", 1, 50, 1},
                                           StopRuleCase{"limit_50_ends_at_51", 0, 50, 51},
                                           StopRuleCase{"limit_0_ends_at_first", 0, 0, 1}),
                         CaseName<StopRuleCase>);

TEST_F(DiagEngine, StopIsHonouredOnlyAfterAGoodBlock) {
    MemoryBlockDevice dev(64 * 512);
    // Sectors 10 to 14 fail. The stop comes during sector 10, the four failures after it are still
    // reported, and sector 15 is the first good block, where the run ends.
    dev.AddBadSectors(10, 5, MemoryBlockDevice::FailWrite);
    m_options.bQuickTest = 0;
    m_options.bStopAtError = 0;
    Prepare(dev, 64, {kWrite, kRead});
    uint64_t nLastOffset = 0;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t) {
        nLastOffset = nOffset;
        if (nOffset == 10 * 512)
            m_control.RequestStop();
    });
    EXPECT_EQ(Run(), DIAG_ABORTED);
    EXPECT_EQ(m_rec.errors.size(), 5u);
    EXPECT_EQ(m_rec.nAborted, 1);
    EXPECT_EQ(m_rec.nFinished, 0);
    EXPECT_EQ(nLastOffset, 15u * 512); // the first good block after the request
    // The request came in the write pass, so the read pass must not have begun.
    EXPECT_EQ(dev.ReadCount(), 0u);
}

TEST_F(DiagEngine, StopWhileEveryBlockFailsEndsByTheStopRule) {
    MemoryBlockDevice dev(64 * 512);
    dev.AddBadSectors(0, 64);
    m_options.bQuickTest = 0;
    m_options.bStopAtError = 0;
    m_options.nErrLimit = 20;
    Prepare(dev, 64, {kWrite});
    // The stop is requested before the run starts, but no block succeeds, so it is not acted on.
    // The limit of 20 ends the run at the 21st error.
    m_control.RequestStop();
    EXPECT_EQ(Run(), DIAG_ENDED_BY_ERRORS);
    EXPECT_EQ(m_rec.errors.size(), 21u);
    EXPECT_EQ(m_rec.nAborted, 0);
}

TEST_F(DiagEngine, JobsWithoutPassesTouchNothing) {
    MemoryBlockDevice dev(64 * 512);
    Prepare(dev, 64, {}, 2);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    Prepare(dev, 64, {TEST_PASS{7, 0, 0, 0}}, 1); // unknown action: skipped
    EXPECT_EQ(Run(), DIAG_FINISHED);
    EXPECT_EQ(m_control.Progress().nAction.load(), 0);
    Prepare(dev, 64, {kWrite}, 0);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    // The recorder is kept across the three jobs, so each must have reported its end once.
    EXPECT_EQ(m_rec.nFinished, 3);
    EXPECT_EQ(dev.ReadCount() + dev.WriteCount(), 0u);
}

// A run that moved no byte found nothing because it looked at nothing: its summary, text and JSON,
// says so and never "no errors"; one that moved bytes over a clean card does say "no errors".
TEST_F(DiagEngine, RunThatMovesNothingIsNeverNoErrors) {
    struct {
        const char* pszName;
        std::initializer_list<TEST_PASS> passes;
        uint32_t nCycles;
        bool bTested;
    } const cases[] = {
        {"no passes", {}, 1, false},
        {"no cycles", {kWrite, kRead}, 0, false},
        {"unknown action", {TEST_PASS{7, 0, 0, 0}}, 1, false},
        {"write only", {kWrite}, 1, true},
        {"write and read", {kWrite, kRead}, 1, true},
    };
    for (const auto& c : cases) {
        MemoryBlockDevice dev(64 * 512);
        // Cleared for each case, so that the check for exactly one summary refers to this run.
        m_rec.summaries.clear();
        Prepare(dev, 64, c.passes, c.nCycles);
        EXPECT_EQ(Run(), DIAG_FINISHED) << c.pszName;
        ASSERT_EQ(m_rec.summaries.size(), 1u) << c.pszName;
        const DIAG_SUMMARY& s = m_rec.summaries.back();
        const std::string strText = DiagSummaryText(s);
        const std::string strJson = DiagSummaryJson(s, "finished", "0xA5", {});
        // Comparing two truth values checks both directions at once: the words must be there when
        // they should and absent when they should not.
        EXPECT_EQ(strText.find("No errors") == std::string::npos, !c.bTested) << c.pszName << ": " << strText;
        EXPECT_EQ(strText.find("Nothing was tested") != std::string::npos, !c.bTested) << c.pszName;
        EXPECT_EQ(strJson.find("\"verdict\":\"no-errors\"") != std::string::npos, c.bTested) << strJson;
        EXPECT_EQ(strJson.find("\"verdict\":\"not-tested\"") != std::string::npos, !c.bTested) << strJson;
        EXPECT_EQ(strJson.find("\"complete\":true") != std::string::npos, c.bTested) << strJson;
        // Holds for the untested runs as well: not tested is a verdict of its own and does not
        // count as errors.
        EXPECT_FALSE(DiagVerdict(s).HasErrors()) << c.pszName;
    }
}

// The pause between cycles is taken on the run's clock, so it costs tests no time; none follows
// the last cycle, and a run that is stopped leaves at once without it.
TEST_F(DiagEngine, CyclesArePausedBetweenOnTheRunClock) {
    MemoryBlockDevice dev(64 * 512);
    m_options.bQuickTest = 0;
    Prepare(dev, 64, {kWrite, kRead}, 3);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    // Three cycles have two gaps between them, so two pauses are expected.
    EXPECT_EQ(m_clock.Slept(), 2 * kDiagCyclePause);

    // A new clock and control, because the first clock has already slept and the stop request
    // should stay out of the fixture's own control.
    CFakeRunClock clock;
    CRunControl control(clock);
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t) { control.RequestStop(); });
    EXPECT_EQ(DiagThreadProc(m_job, m_rec, control), DIAG_ABORTED);
    EXPECT_EQ(clock.Slept(), CRunClock::Clock::duration::zero());
    EXPECT_EQ(m_rec.nAborted, 1);
}

TEST_F(DiagEngine, FakeCapacityPassesWithOneByteValue) {
    // The limit of single-byte patterns: a card that wraps its addresses reads back exactly the
    // byte that was written everywhere, so this test cannot tell it from a real one.
    MemoryBlockDevice dev(1 << 20);
    // 4 MiB claimed over 1 MiB of memory: sectors 0, 2048, 4096 and 6144 share the same storage,
    // and each pass puts the same byte there.
    dev.SetFakeCapacity(4 << 20);
    Prepare(dev, 8192, {kWrite, kRead});
    EXPECT_EQ(Run(), DIAG_FINISHED);
    EXPECT_TRUE(m_rec.errors.empty());
}

struct ShortCase {
    const char* pszName;
    TEST_PASS pass;
    uint64_t nDeviceSectors;
    uint64_t nShortReadAt;
    // Pairs in the order in which the errors are expected, one for each failing block.
    std::vector<std::pair<uint64_t, uint32_t>> expect; // sector, kind
};
void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.pszName;
}

class DiagShort : public CJobFixture, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(DiagShort, ShortTransfersAreErrors) {
    const ShortCase& c = GetParam();
    // The device may be smaller than the 64 sectors the job claims; the difference is what
    // produces the transfers past the end.
    MemoryBlockDevice dev(c.nDeviceSectors * 512);
    // Filled with the pattern, so that the errors in a read pass come from the transfers and not
    // from the data.
    std::fill(dev.Data().begin(), dev.Data().end(), 0xA5);
    dev.SetShortReadAt(c.nShortReadAt);
    m_options.bQuickTest = 0;
    m_options.bStopAtError = 0;
    Prepare(dev, 64, {c.pass});
    EXPECT_EQ(Run(), DIAG_FINISHED);
    ASSERT_EQ(m_rec.errors.size(), c.expect.size());
    for (size_t i = 0; i < c.expect.size(); ++i) {
        EXPECT_EQ(m_rec.errors[i].nSector, c.expect[i].first) << i;
        EXPECT_EQ(m_rec.errors[i].nKind, c.expect[i].second) << i;
    }
}

// In the last case reads are cut short from sector 40 on, which gives 24 errors, one for each
// sector up to 63.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagShort,
    ::testing::Values(
        // The device ends at sector 62: sector 62 moves nothing, sector 63 lies past the end.
        ShortCase{"write_past_end", kWrite, 62, UINT64_MAX, {{62, ERR_WRITE}, {63, ERR_SEEK}}},
        ShortCase{"read_past_end", kRead, 62, UINT64_MAX, {{62, ERR_READ}, {63, ERR_SEEK}}},
        ShortCase{"read_cut_short", kRead, 64, 40 * 512, {{40, ERR_READ}, {41, ERR_READ}, {42, ERR_READ},
                                                          {43, ERR_READ}, {44, ERR_READ}, {45, ERR_READ},
                                                          {46, ERR_READ}, {47, ERR_READ}, {48, ERR_READ},
                                                          {49, ERR_READ}, {50, ERR_READ}, {51, ERR_READ},
                                                          {52, ERR_READ}, {53, ERR_READ}, {54, ERR_READ},
                                                          {55, ERR_READ}, {56, ERR_READ}, {57, ERR_READ},
                                                          {58, ERR_READ}, {59, ERR_READ}, {60, ERR_READ},
                                                          {61, ERR_READ}, {62, ERR_READ}, {63, ERR_READ}}}),
    CaseName<ShortCase>);

TEST_F(DiagEngine, VanishingDeviceEndsTheRunWithErrors) {
    MemoryBlockDevice dev(4096 * 512);
    dev.VanishAfter(10);
    m_options.bStopAtError = 0;
    m_options.nErrLimit = 5;
    Prepare(dev, 4096, {kWrite, kRead}, 3);
    EXPECT_EQ(Run(), DIAG_ENDED_BY_ERRORS);
    // The limit of 5 ends the run at the sixth error. This plain job goes on trying a device that
    // is gone, whereas the fast jobs below end with DIAG_VANISHED.
    ASSERT_EQ(m_rec.errors.size(), 6u);
    EXPECT_EQ(m_rec.errors[0].dwError, uint32_t(ENXIO));
    // Ten transfers of one track each succeed, so the first failure is at the start of track 10,
    // sector 630.
    EXPECT_EQ(m_rec.errors[0].nSector, 10u * 63);
}

TEST_F(DiagEngine, PausedWorkerWaitsAtTheBlockBoundary) {
    MemoryBlockDevice dev(64 * 512);
    Prepare(dev, 64, {kWrite});
    m_options.bQuickTest = 0;
    CPauseGate& gate = m_control.Gate();
    // Closed before the worker starts, so that it cannot get a block through before the gate is
    // looked at.
    gate.Pause();
    std::thread worker([&] { Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The worker has had 50 ms of real time; a write by now would mean that the gate was ignored.
    EXPECT_EQ(dev.WriteCount(), 0u);
    EXPECT_TRUE(gate.IsPaused());
    gate.Resume();
    // Joined before the counters and the recorder are read, since the worker thread writes to
    // both.
    worker.join();
    EXPECT_EQ(dev.WriteCount(), 64u);
    EXPECT_EQ(m_rec.nFinished, 1);
}

TEST(DiagJob, PassListsOfStartAndQuickTest) {
    struct {
        int32_t bReadOnly, bWriteOnly;
        // Read-only and write-only together leave no pass at all; the other combinations drop the
        // pass they exclude and keep write before read.
        std::vector<int> actions;
    } cases[] = {{0, 0, {PASS_WRITE, PASS_READ}}, {1, 0, {PASS_READ}}, {0, 1, {PASS_WRITE}}, {1, 1, {}}};
    for (const auto& c : cases) {
        TEST_JOB job;
        TEST_OPTIONS o;
        o.bReadOnly = c.bReadOnly;
        o.bWriteOnly = c.bWriteOnly;
        AddStartPasses(job, o, 0x3C);
        ASSERT_EQ(job.nPassCount, c.actions.size());
        for (size_t i = 0; i < c.actions.size(); ++i) {
            EXPECT_EQ(job.Passes[i].nAction, c.actions[i]);
            EXPECT_EQ(job.Passes[i].byPattern, 0x3C);
        }
    }
    TEST_JOB job;
    AddQuickTestPasses(job);
    ASSERT_EQ(job.nPassCount, 4u);
    const int actions[] = {PASS_WRITE, PASS_READ, PASS_WRITE, PASS_READ};
    // Each value is read back before the next one is written. The zeros come last, so they are
    // what a completed quick test leaves on the disk.
    const uint8_t bytes[] = {0xFF, 0xFF, 0x00, 0x00};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(job.Passes[i].nAction, actions[i]);
        EXPECT_EQ(job.Passes[i].byPattern, bytes[i]);
    }
}

TEST(DiagJob, AddressableSize) {
    DISK_SIZE_INFO d = SizeOf(999999);
    // A size of zero is refused and leaves the structure as it was.
    EXPECT_FALSE(ApplyAddressableSize(d, 0));
    EXPECT_EQ(d.TotalSectors, 999999u);
    EXPECT_EQ(d.TotalTracks, 15873u);
    // 512,000,512 / 512 = 1,000,001 sectors. The two extra sectors do not fill a track, so the
    // number of tracks stays at 15873.
    EXPECT_TRUE(ApplyAddressableSize(d, 512000512));
    EXPECT_EQ(d.TotalSectors, 1000001u);
    EXPECT_EQ(d.TotalTracks, 15873u);
    EXPECT_EQ(FormatAddressableSizeText(512000512), "Addressable size is:512000512 bytes,488.3MB.");
}

TEST(DiagTexts, ErrorAndClosingTexts) {
    EXPECT_EQ(FormatDiagErrorText({7, ERR_READ, EIO}), "Error sector: 7 (Input/output error)\n");
    EXPECT_EQ(FormatDiagErrorText({7, ERR_VERIFY, 0}),
              "Error sector: 7 (The data read back differs from the test pattern.)\n");
    // A verify error keeps its own text even with a system error beside it; the error number
    // matters for the other kinds.
    EXPECT_EQ(FormatDiagErrorText({8, ERR_VERIFY, EIO}),
              "Error sector: 8 (The data read back differs from the test pattern.)\n");
    // Without a system error, a failed write is explained as a short one.
    EXPECT_EQ(FormatDiagErrorText({9, ERR_WRITE, 0}),
              "Error sector: 9 (The device wrote fewer bytes than asked.)\n");

    const std::string strTail = ", if you encounter any further problems, please contact your flash card "
                                "manufacturer, and/or your camera service center.";
    EXPECT_EQ(DiagFinishedLogText(0), "Test finished.");
    EXPECT_EQ(DiagFinishedBoxText(0), "Test completed with no errors found" + strTail);
    EXPECT_EQ(DiagAbortedLogText(0), "Test aborted by user.");
    EXPECT_EQ(DiagAbortedBoxText(0), "Test aborted by user with no errors found" + strTail);
    EXPECT_EQ(DiagFinishedLogText(1), "Test finished with 1 error found.");
    EXPECT_EQ(DiagFinishedBoxText(3), "Test completed with 3 errors found" + strTail);
    EXPECT_EQ(DiagAbortedLogText(2), "Test aborted by user, 2 errors found.");
    EXPECT_EQ(DiagAbortedBoxText(1), "Test aborted by user with 1 error found" + strTail);
    // A fake card found by the capacity check reports no error, but is no "no errors found".
    EXPECT_EQ(DiagFinishedBoxText(0, true), "Test completed" + strTail);
    // The flag drops the words about no errors but does not claim an error either, for finished
    // and aborted runs alike.
    EXPECT_EQ(DiagAbortedBoxText(0, true), "Test aborted by user" + strTail);
}

TEST(PatternCompare, FindsAnyDifferingByte) {
    // Sizes that end inside the wide loop, the word loop and the byte loop.
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(127), size_t(128), size_t(129), size_t(1000),
                     size_t(32256)}) {
        std::vector<uint8_t> buf(n, 0x5A);
        EXPECT_TRUE(BlockMatchesPattern(buf.data(), n, 0x5A)) << n;
        EXPECT_FALSE(BlockMatchesPattern(buf.data(), n, 0x5B)) << n;
        // Each position is tried up to 1000 bytes. The largest size takes steps of 97, which keeps
        // the test quick and, as 97 is odd, still falls on different places within a word.
        for (size_t nAt = 0; nAt < n; nAt += (n > 1000 ? 97 : 1)) {
            buf[nAt] = 0xDA; // one bit off
            EXPECT_FALSE(BlockMatchesPattern(buf.data(), n, 0x5A)) << n << " at " << nAt;
            // Put back, so that the next round again has a single wrong byte.
            buf[nAt] = 0x5A;
        }
    }
    // An empty block matches any pattern, and the null pointer must not be read.
    EXPECT_TRUE(BlockMatchesPattern(nullptr, 0, 0x00));
}

} // namespace

namespace {

// Runs as the page and the command line run them: large requests, failures probed.
struct CFastFixture : public CJobFixture {
    void PrepareFast(BlockDevice& dev, uint64_t nSectors, bool bAddress) {
        m_options.bStopAtError = 0;
        m_options.nErrLimit = UINT32_MAX;
        // Prepare resets the job, so the passes, the request size and the probing are set after
        // it. The options are set first because AddStartPasses reads them.
        Prepare(dev, nSectors, {});
        AddStartPasses(m_job, m_options, 0xA5, bAddress);
        m_job.nRequestBytes = kDiagRequestBytes;
        m_job.bProbeFailures = true;
    }
};
using DiagFast = CFastFixture;

// One byte value cannot prove fake capacity, but every block failing from one point to the end
// is its shape: the summary says so and points to the tests that can tell.
TEST_F(DiagFast, FixedByteRunNamesTheShapeOfAFakeCard) {
    MemoryBlockDevice dev(12 << 20);
    dev.SetLimbo(32 << 20);
    PrepareFast(dev, (32 << 20) / 512, false);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    ASSERT_EQ(m_rec.summaries.size(), 1u);
    const DIAG_SUMMARY& s = m_rec.summaries[0];
    EXPECT_TRUE(s.bLooksFake);
    // The memory ends at 12 MiB, which is sector 24576 of the 65536 claimed.
    EXPECT_EQ(s.nLooksFakeFromSector, (12u << 20) / 512);
    // The two findings are kept apart: the shape of the failures is a hint, while the verdict
    // itself does not call the card fake.
    EXPECT_FALSE(s.verdict.IsFake());
    const std::string strText = DiagSummaryText(s);
    EXPECT_NE(strText.find("looks like fake capacity"), std::string::npos) << strText;
    EXPECT_NE(strText.find("ADDRESS"), std::string::npos) << strText;
    EXPECT_NE(strText.find("vornik-cli probe"), std::string::npos) << strText;

    // A genuine card with a lost stretch in the middle is not called fake.
    MemoryBlockDevice genuine(32 << 20);
    genuine.AddBadSectors(20000, 3000, MemoryBlockDevice::FailWrite);
    // A fresh recorder, so that summary 0 below belongs to the genuine card.
    m_rec = CDiagRecorder();
    PrepareFast(genuine, (32 << 20) / 512, true);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    EXPECT_FALSE(m_rec.summaries.at(0).bLooksFake);
    EXPECT_FALSE(m_rec.summaries.at(0).verdict.IsFake());
    // 3000 sectors from 20000 on end at 22999; the range in the text includes its last sector.
    EXPECT_EQ(BadSectorsLine(m_rec.summaries.at(0).verdict),
              "Bad sectors: 20000\u201322999 (3000 sectors, write-failing).");
}

// Stopping at the first error still names the whole bad range, not only the part of it inside
// the track that failed: each range here runs past a track's end (63 sectors a track).
TEST_F(DiagFast, StopAtTheFirstErrorNamesTheWholeRange) {
    struct {
        const char* pszName;
        uint64_t nFirst, nCount;
        MemoryBlockDevice::FaultKind eFault;
        BAD_RANGE::Kind eKind;
    } cases[] = {
        {"unreadable across a track's end", 120, 8, MemoryBlockDevice::FailRead, BAD_RANGE::Unreadable},
        {"write-failing over two track ends", 100, 64, MemoryBlockDevice::FailWrite, BAD_RANGE::WriteFailing},
        {"longer than the follow-up reaches", 1000, 4000, MemoryBlockDevice::FailWrite,
         BAD_RANGE::WriteFailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        MemoryBlockDevice dev(8 << 20);
        dev.AddBadSectors(c.nFirst, c.nCount, c.eFault);
        m_rec = CDiagRecorder();
        PrepareFast(dev, (8 << 20) / 512, false);
        // PrepareFast switches stopping off, so these two lines must come after it. They take
        // effect because the job points at the options.
        m_options.bStopAtError = 1;
        m_options.nErrLimit = 1;
        EXPECT_EQ(Run(), DIAG_ENDED_BY_ERRORS);
        const VERDICT& v = m_rec.summaries.at(0).verdict;
        ASSERT_EQ(v.BadRanges.size(), 1u) << BadSectorsLine(v);
        EXPECT_EQ(v.BadRanges[0].nFirstSector, c.nFirst);
        // Followed for 1 MiB (2048 sectors) from the start of the failing track at most.
        const uint64_t nTrackStart = c.nFirst / 63 * 63;
        // For the last case the track starts at 15 x 63 = 945, so the range is followed up to
        // sector 2993, which leaves 1993 of its 4000 sectors. The shorter ranges lie within that
        // reach and are named whole.
        EXPECT_EQ(v.BadRanges[0].nSectorCount, std::min(c.nCount, nTrackStart + 2048 - c.nFirst));
        EXPECT_EQ(int(v.BadRanges[0].eKind), int(c.eKind));
    }
}

// Reads that touch a weak stretch fail every other time, as a worn cell does that reads only
// sometimes.
class CFlakyReads : public BlockDevice {
  public:
    // The bounds are byte offsets, the end not included. The wrapped device is held by reference
    // and must outlive this object.
    CFlakyReads(BlockDevice& dev, uint64_t nFirst, uint64_t nEnd)
        : m_dev(dev), m_nFirst(nFirst), m_nEnd(nEnd) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t nOffset, void* p, uint64_t nBytes) override {
        // The counter moves just for reads that overlap the stretch, because the conditions before
        // it are tested first. The first such read fails, the second works, the third fails,
        // whatever their sizes.
        if (nOffset < m_nEnd && nOffset + nBytes > m_nFirst && m_nTouches++ % 2 == 0)
            return IoResult{0, EIO};
        return m_dev.Read(nOffset, p, nBytes);
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t nBytes) override {
        return m_dev.Write(nOffset, p, nBytes);
    }
    int Flush() override { return m_dev.Flush(); }

  private:
    BlockDevice& m_dev;
    uint64_t m_nFirst, m_nEnd;
    uint64_t m_nTouches = 0;
};

// A read that fails and then works is no pass: the run names the sectors unstable and counts an
// error, in both error modes.
TEST_F(DiagFast, ReadThatFailsOnceIsUnstableNeverSwallowed) {
    for (bool bStopAtError : {false, true}) {
        SCOPED_TRACE(bStopAtError ? "stop at the first error" : "go on after errors");
        MemoryBlockDevice mem(8 << 20);
        // Sectors 5000 to 5007 are the weak ones.
        CFlakyReads dev(mem, 5000 * 512, 5008 * 512);
        m_rec = CDiagRecorder();
        PrepareFast(dev, (8 << 20) / 512, false);
        m_options.bStopAtError = bStopAtError ? 1 : 0;
        // Going on needs the largest limit, or the error rule could end the run before the whole
        // card has been read.
        m_options.nErrLimit = bStopAtError ? 1 : UINT32_MAX;
        Run();
        const VERDICT v = DiagVerdict(m_rec.summaries.at(0));
        EXPECT_EQ(VerdictKindName(v), "bad-sectors") << VerdictText(v);
        ASSERT_FALSE(v.BadRanges.empty());
        bool bCovered = false;
        // Asks for one unstable range that covers the stretch and not for an exact match, as the
        // range may reach beyond it.
        for (const BAD_RANGE& r : v.BadRanges)
            bCovered = bCovered || (r.eKind == BAD_RANGE::Unstable && r.nFirstSector <= 5000 &&
                                    r.nFirstSector + r.nSectorCount >= 5008);
        EXPECT_TRUE(bCovered) << BadSectorsLine(v);
        EXPECT_GT(m_rec.errors.size(), 0u);
    }
}

// Large requests still look at the stop request and the pause gate after every request.
TEST_F(DiagFast, StopIsSeenAfterTheRequestInHand) {
    MemoryBlockDevice dev(64 << 20);
    PrepareFast(dev, (64 << 20) / 512, true);
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t) { m_control.RequestStop(); });
    EXPECT_EQ(Run(), DIAG_ABORTED);
    // The hook asks for the stop during the first request; that one completes and no second write
    // is sent.
    EXPECT_EQ(dev.WriteCount(), 1u);
    ASSERT_EQ(m_rec.summaries.size(), 1u);
    EXPECT_TRUE(m_rec.summaries[0].verdict.bIncomplete);
}

// A card that drops off mid-run ends it at once, after the failed block's report. Requests end
// on the last 4 KiB boundary of a track before each multiple of 4 MiB: the first five, before 20
// MiB, hold 648 tracks.
TEST_F(DiagFast, VanishedCardEndsTheRunAtOnce) {
    MemoryBlockDevice dev(64 << 20);
    dev.VanishAfter(5);
    PrepareFast(dev, (64 << 20) / 512, false);
    EXPECT_EQ(Run(), DIAG_VANISHED);
    EXPECT_EQ(m_rec.errors.size(), 1u);
    ASSERT_EQ(m_rec.summaries.size(), 1u);
    const VERDICT& v = m_rec.summaries[0].verdict;
    EXPECT_TRUE(v.bVanished);
    // 20 MiB hold 650 whole tracks. Eight tracks are 63 x 4096 bytes, so the last track end on a 4
    // KiB boundary is at 81 x 8 = 648 tracks, or 20,901,888 bytes, the 19.9 MiB in the text.
    EXPECT_EQ(v.nVanishedAfterBytes, 648 * 32256u);
    EXPECT_EQ(v.nVanishedSector, 648u * 63);
    EXPECT_EQ(
        DiagSummaryText(m_rec.summaries[0]),
        "The card stopped responding at sector 40824 after 19.9 MiB (removed, or its controller failed).\n"
        "The check could not go on from there: the rest of the card was not checked.");
}

} // namespace

namespace {

// Every transfer costs the run clock 25 ms per MiB (40 MB/s), ten times that inside
// [nSlowFrom, nSlowTo) bytes: a card with a slow stretch, timed exactly.
void TimeTransfers(MemoryBlockDevice& dev, CFakeRunClock& clock, uint64_t nSlowFrom, uint64_t nSlowTo) {
    // The hook keeps a reference to the clock, which must outlive the device's transfers.
    dev.SetTransferHook(
        [&clock, nSlowFrom, nSlowTo](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nBytes) {
            const uint64_t nEnd = nOffset + nBytes;
            // The part of the transfer inside the slow range. The comparison comes first because
            // the subtraction is unsigned and would wrap when the two do not overlap.
            const uint64_t nSlow = std::min(nEnd, nSlowTo) > std::max(nOffset, nSlowFrom)
                                       ? std::min(nEnd, nSlowTo) - std::max(nOffset, nSlowFrom)
                                       : 0;
            // A 4 MiB request costs 100 ms outside the slow range and 1 second inside; one that is
            // half inside costs 50 + 500 = 550 ms.
            const double dUs = 25000.0 * double(nBytes - nSlow + 10 * nSlow) / double(kMiB);
            clock.Advance(std::chrono::microseconds(static_cast<int64_t>(dUs)));
        });
}

// The summary names a slow stretch in both directions, in its text and its JSON; the requests
// (about 4 MiB, ending up to 8 tracks short of a multiple of 4 MiB in quick mode) blur its edges and
// its rate a little: MiB 27 shares a request with the fast MiB after it.
TEST_F(DiagFast, SlowStretchIsNamedInTheSummary) {
    MemoryBlockDevice dev(64 << 20);
    TimeTransfers(dev, m_clock, 20 * kMiB, 28 * kMiB);
    PrepareFast(dev, (64 << 20) / 512, false);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    ASSERT_EQ(m_rec.summaries.size(), 1u);
    const DIAG_SUMMARY& s = m_rec.summaries[0];
    const std::string strText = DiagSummaryText(s);
    // Skips the first line of the summary and compares the rest exactly, so a further region or
    // another order fails.
    EXPECT_EQ(strText.substr(strText.find('\n') + 1),
              "MiB 20\u201327: read 4.1 MB/s, 10\u00d7 slower than the rest of the card.\n"
              "MiB 20\u201327: write 4.1 MB/s, 10\u00d7 slower than the rest of the card.");
    const std::string strJson = DiagSummaryJson(s, "finished", "0xA5", {});
    EXPECT_NE(strJson.find("\"slow_regions\":[{\"first_mib\":20,\"last_mib\":27,\"direction\":\"read\""),
              std::string::npos)
        << strJson;
}

// One stalled request (a busy machine, a scheduling hiccup) makes a stretch slow once; timed
// again it is not, so nothing is named. A stretch slow both times still is.
TEST_F(DiagFast, SlowOnlyOnceIsNotNamed) {
    for (bool bStallOnce : {true, false}) {
        SCOPED_TRACE(bStallOnce ? "one stall" : "slow every time");
        MemoryBlockDevice dev(64 << 20);
        int nStalls = 0;
        dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nBytes) {
            const bool bInStretch = nOffset < 24 * kMiB && nOffset + nBytes > 20 * kMiB;
            // The stall counter goes up for requests in the stretch alone, so in the first round
            // just one of them, the first, costs the extra 2 seconds. In the second round each of
            // them does.
            const bool bSlow = bInStretch && (!bStallOnce || nStalls++ < 1);
            m_clock.Advance(std::chrono::microseconds(
                static_cast<int64_t>((bSlow ? 2000000.0 : 0.0) + 25000.0 * double(nBytes) / double(kMiB))));
        });
        m_rec = CDiagRecorder();
        PrepareFast(dev, (64 << 20) / 512, false);
        EXPECT_EQ(Run(), DIAG_FINISHED);
        // One comparison covers both rounds: no region after a single stall, at least one when the
        // stretch is slow each time.
        EXPECT_EQ(m_rec.summaries.at(0).SlowRegions.empty(), bStallOnce)
            << DiagSummaryText(m_rec.summaries.at(0));
    }
}

TEST_F(DiagFast, UniformCardNamesNoSlowRegion) {
    MemoryBlockDevice dev(64 << 20);
    // An empty range, so no transfer overlaps it and each costs the same per MiB.
    TimeTransfers(dev, m_clock, 0, 0);
    PrepareFast(dev, (64 << 20) / 512, false);
    EXPECT_EQ(Run(), DIAG_FINISHED);
    ASSERT_EQ(m_rec.summaries.size(), 1u);
    EXPECT_TRUE(m_rec.summaries[0].SlowRegions.empty());
    EXPECT_NE(DiagSummaryJson(m_rec.summaries[0], "finished", "0xA5", {}).find("\"slow_regions\":[]"),
              std::string::npos);
}

} // namespace
