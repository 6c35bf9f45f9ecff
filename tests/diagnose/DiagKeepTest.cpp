/*
 * Runs the diagnosis engine against in-memory block devices and checks three promises: a
 * data-keeping write pass leaves the contents as they were, a stopped run can be continued from
 * its checkpoint, and a saved state loads only for its own disk. Each engine test builds a job
 * that borrows a device and options by pointer, hands it to DiagThreadProc with a recorder and a
 * run control, then judges the recorded errors and summary, the device bytes and, for the
 * continued run, the counted writes. The state file tests run no engine; they save, alter and
 * reload a file in the temp directory.
 */
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagResume.h"
#include "diagnose/DiagSummary.h"
#include "tests/diagnose/DiagRecorder.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Both divisions round down, so a size that is no multiple of 63 sectors leaves sectors behind the
// last whole track. For 3 MiB + 3584 bytes this gives 6151 sectors but 97 tracks, which cover 6111
// sectors and leave a tail of 40.
DISK_SIZE_INFO SizeOf(uint64_t nBytes) {
    DISK_SIZE_INFO d;
    d.BytesPerSector = 512;
    d.BytesPerTrack = 63 * 512;
    d.TotalSectors = nBytes / 512;
    d.TotalTracks = nBytes / d.BytesPerTrack;
    return d;
}

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
void FillRandom(std::vector<uint8_t>& v) {
    std::mt19937_64 rng(42);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
}

// gtest builds a new fixture for each test, so job, options and recorder start fresh. m_control is
// constructed from m_clock and therefore has to be declared after it.
struct DiagKeep : public ::testing::Test {
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("vornik-keep-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // One write pass that keeps the data, with ADDRESS stamps, over the whole device.
    void Prepare(MemoryBlockDevice& dev) {
        // The reset sets the pass count back, so the pass added below lands in slot 0 again when a
        // test calls Prepare more than once.
        m_job = TEST_JOB{};
        m_job.SizeInfo = SizeOf(dev.Size());
        m_job.hDevice = &dev;
        m_job.nCycles = 1;
        // The job keeps a pointer, not a copy: options changed after Prepare still reach the run.
        m_job.pOptions = &m_options;
        m_job.nRequestBytes = 1 << 20;
        m_job.bProbeFailures = true;
        m_job.bKeepData = true;
        m_job.strJournalPath = (m_dir / "run.vjournal").string();
        m_job.journalIdentity.nSize = dev.Size();
        m_job.journalIdentity.nSectorSize = 512;
        m_job.Passes[m_job.nPassCount++] = TEST_PASS{PASS_WRITE, 0, 0, 0, true};
    }
    fs::path m_dir;
    CFakeRunClock m_clock;
    CRunControl m_control{m_clock};
    TEST_OPTIONS m_options;
    TEST_JOB m_job;
    CDiagRecorder m_rec;
};

TEST_F(DiagKeep, WholeRunLeavesEveryByteAndNoJournal) {
    for (int bQuick : {0, 1}) {
        MemoryBlockDevice dev(3 * (1 << 20) + 7 * 512); // a tail behind the last whole track
        FillRandom(dev.Data());
        const std::vector<uint8_t> before = dev.Data();
        m_options.bQuickTest = bQuick;
        Prepare(dev);
        // A recorder for each round instead of m_rec, because the check for exactly one summary
        // would fail in the second round if both shared one.
        CDiagRecorder rec;
        EXPECT_EQ(DiagThreadProc(m_job, rec, m_control), DIAG_FINISHED);
        EXPECT_TRUE(rec.errors.empty());
        EXPECT_TRUE(dev.Data() == before) << "quick " << bQuick;
        // Unchanged data alone would also be the result of a run that wrote nothing. With requests
        // of 1 MiB, 3 MiB plus the tail takes at least four writes.
        EXPECT_GE(dev.WriteCount(), 4u) << "the stamps were never written";
        EXPECT_FALSE(fs::exists(m_job.strJournalPath));
        ASSERT_EQ(rec.summaries.size(), 1u);
        EXPECT_FALSE(rec.summaries[0].verdict.HasErrors());
    }
}

TEST_F(DiagKeep, UnreadableSectorsAreReportedAndNeverWritten) {
    MemoryBlockDevice dev(2 << 20);
    FillRandom(dev.Data());
    const std::vector<uint8_t> before = dev.Data();
    const uint64_t nBad = 3000, nBadCount = 3;
    dev.AddBadSectors(nBad, nBadCount);
    bool bBadWritten = false;
    dev.SetTransferHook([&](MemoryBlockDevice::Op op, uint64_t nOffset, uint64_t nBytes) {
        // Overlap test on half-open byte ranges. The bad sectors take bytes 1536000 up to but not
        // including 1537536, so a write ending exactly at 1536000 does not count, while one that
        // covers even part of them does.
        if (op == MemoryBlockDevice::OpWrite && nOffset < (nBad + nBadCount) * 512 &&
            nOffset + nBytes > nBad * 512)
            bBadWritten = true;
    });
    m_options.bQuickTest = 0;
    // The run has to go on past the first bad sector for all three to be reported.
    m_options.bStopAtError = 0;
    Prepare(dev);
    EXPECT_EQ(DiagThreadProc(m_job, m_rec, m_control), DIAG_FINISHED);
    EXPECT_FALSE(bBadWritten);
    ASSERT_EQ(m_rec.errors.size(), nBadCount);
    for (uint64_t i = 0; i < nBadCount; ++i) {
        EXPECT_EQ(m_rec.errors[i].nSector, nBad + i);
        EXPECT_EQ(m_rec.errors[i].nKind, ERR_READ);
    }
    const VERDICT& v = m_rec.summaries.at(0).verdict;
    // Three neighbouring sectors give three errors but a single range in the verdict.
    ASSERT_EQ(v.BadRanges.size(), 1u);
    EXPECT_EQ(v.BadRanges[0].nFirstSector, nBad);
    EXPECT_EQ(v.BadRanges[0].nSectorCount, nBadCount);
    EXPECT_EQ(v.BadRanges[0].eKind, BAD_RANGE::Unreadable);
    EXPECT_TRUE(dev.Data() == before);
    EXPECT_FALSE(fs::exists(m_job.strJournalPath));
}

TEST_F(DiagKeep, CardThatStoresNothingPastItsSizeIsFoundAndTheRestKept) {
    MemoryBlockDevice dev(2 << 20);
    FillRandom(dev.Data());
    const std::vector<uint8_t> before = dev.Data();
    // Set before Prepare, which copies dev.Size() into the job and the journal identity.
    dev.SetLimbo(8 << 20);
    Prepare(dev);
    m_options.bStopAtError = 0;
    // Far above the 16384 sectors in 8 MiB, so the error limit cannot end the run before the
    // verdict is reached.
    m_options.nErrLimit = 1u << 30;
    DiagThreadProc(m_job, m_rec, m_control);
    const VERDICT& v = m_rec.summaries.at(0).verdict;
    EXPECT_EQ(v.eFake, EFakeKind::Limbo);
    EXPECT_EQ(v.nRealBytes, 2u << 20);
    EXPECT_TRUE(dev.Data() == before);
}

// Stopped after some MiB and continued from its checkpoint, a run writes every sector once and
// reaches the verdict of a run that was never stopped, bad sectors found before the stop
// included.
TEST(DiagResume, StoppedAndContinuedRunCoversTheDiskOnceWithTheSameVerdict) {
    const uint64_t nReal = 4 << 20, nClaimed = 16 << 20;
    TEST_OPTIONS options;
    options.bQuickTest = 0;
    options.bStopAtError = 0;
    options.nErrLimit = 1u << 30; // every block past the real size reads back another one's stamps
    // Every job gets the same salt and passes, so the stamps written before the stop are the ones
    // the continued run expects to read. The device and the shared options are borrowed and must
    // outlive the run.
    auto Job = [&](MemoryBlockDevice& dev) {
        TEST_JOB job;
        job.SizeInfo = SizeOf(nClaimed);
        job.hDevice = &dev;
        job.nCycles = 1;
        job.pOptions = &options;
        job.nRequestBytes = 1 << 20;
        job.bProbeFailures = true;
        job.nStampSalt = 0x5eed5eed5eed5eedull; // a journal takes only salts with some 32 bits set
        job.nPassCount = 2;
        job.Passes[0] = TEST_PASS{PASS_WRITE, 0, 0, 0, true};
        job.Passes[1] = TEST_PASS{PASS_READ, 0, 0, 0, true};
        return job;
    };
    CFakeRunClock clock;

    // Sector 2053, inside the second 1 MiB request, which covers sectors 2048 to 4095.
    const uint64_t nBadSector = (1 << 20) / 512 + 5; // fails to write: only the write pass sees it
    MemoryBlockDevice whole(nReal);
    whole.SetFakeCapacity(nClaimed);
    whole.AddBadSectors(nBadSector, 2, MemoryBlockDevice::FailWrite);
    TEST_JOB job = Job(whole);
    CDiagRecorder once;
    CRunControl control1(clock);
    // The run without a stop is the reference for both rounds below.
    ASSERT_EQ(DiagThreadProc(job, once, control1), DIAG_FINISHED);

    // Both stops lie behind the bad sectors at 1 MiB, so these are found before the stop, and past
    // the real 4 MiB.
    for (uint64_t nStopAt : {uint64_t(5) << 20, uint64_t(13) << 20}) {
        MemoryBlockDevice dev(nReal);
        dev.SetFakeCapacity(nClaimed);
        dev.AddBadSectors(nBadSector, 2, MemoryBlockDevice::FailWrite);
        std::vector<int> writes(nClaimed / 512, 0);
        CRunControl first(clock);
        // The hook stays on the device for both runs, so the counters add up over them. In the
        // second run it still asks the first control to stop, which leaves the second one
        // untouched.
        dev.SetTransferHook([&](MemoryBlockDevice::Op op, uint64_t nOffset, uint64_t nBytes) {
            if (op != MemoryBlockDevice::OpWrite)
                return;
            for (uint64_t s = nOffset / 512; s < (nOffset + nBytes) / 512; ++s)
                ++writes[s];
            if (nOffset >= nStopAt)
                first.RequestStop();
        });
        std::vector<DIAG_POSITION> checkpoints;
        TEST_JOB a = Job(dev);
        a.nCheckpointBytes = 2 << 20;
        a.tCheckpointEvery = {};
        a.fnCheckpoint = [&](const DIAG_POSITION& p) { checkpoints.push_back(p); };
        CDiagRecorder ra;
        ASSERT_EQ(DiagThreadProc(a, ra, first), DIAG_ABORTED);
        ASSERT_FALSE(checkpoints.empty());
        // Copied, because the continued run appends to the same vector and may move its elements.
        const DIAG_POSITION at = checkpoints.back();
        EXPECT_EQ(at.nPass, 0u);
        // The request during which the stop is asked for is still completed: a stop at 5 MiB is
        // sector 10240, and the position is 10240 + 2048 = 12288.
        EXPECT_EQ(at.nSector, nStopAt / 512 + (1 << 20) / 512) << "the position after the last request";

        TEST_JOB b = Job(dev);
        b.startAt = at;
        b.fnCheckpoint = [&](const DIAG_POSITION& p) { checkpoints.push_back(p); };
        CDiagRecorder rb;
        // A control of its own, since the first one has already been told to stop.
        CRunControl second(clock);
        ASSERT_EQ(DiagThreadProc(b, rb, second), DIAG_FINISHED);
        EXPECT_TRUE(checkpoints.back().bFinished);
        // The request holding the bad sectors is redone block by block to find them.
        const uint64_t nRequestSectors = (1 << 20) / 512;
        // Integer division gives the request a sector belongs to; 2053 / 2048 is 1, so sectors
        // 2048 to 4095 are left out. ASSERT ends the test at the first wrong count instead of
        // reporting thousands.
        for (size_t s = 0; s < writes.size(); ++s)
            if (s / nRequestSectors != nBadSector / nRequestSectors) {
                ASSERT_EQ(writes[s], 1) << "sector " << s;
            }
        const VERDICT& v1 = once.summaries.at(0).verdict;
        // This recorder saw only the continued run, which starts behind the bad sectors in the
        // write pass. They can be in its verdict only because the checkpoint carried them over.
        const VERDICT& v2 = rb.summaries.at(0).verdict;
        EXPECT_EQ(v2.eFake, EFakeKind::Wraparound);
        EXPECT_EQ(v2.eFake, v1.eFake);
        EXPECT_EQ(v2.nRealBytes, v1.nRealBytes);
        EXPECT_EQ(v2.nRealBytes, nReal);
        EXPECT_NE(BadSectorsLine(v1).find("write-failing"), std::string::npos) << BadSectorsLine(v1);
        EXPECT_EQ(BadSectorsLine(v2), BadSectorsLine(v1));
    }
}

TEST(DiagResume, StateFileRoundTripsAndMatchesOnlyItsDisk) {
    const std::string strPath =
        (fs::temp_directory_path() / ("vornik-state-" + std::to_string(::getpid()) + ".txt")).string();
    DIAG_STATE st;
    st.identity.strNode = "/dev/sdz";
    st.identity.nSize = 8ull << 30;
    st.identity.nSectorSize = 512;
    st.identity.strProduct = "Ultra Fit";
    st.identity.strSerial = "4C53";
    st.options.bQuickTest = 0;
    st.options.nErrLimit = 7;
    st.bAddress = true;
    st.bKeepData = true;
    st.nCycles = 3;
    st.nStampSalt = 0xfeedfacecafebeefull;
    // Cycles count from zero, so 2 is the last of the 3 cycles. The two bad ranges differ in kind
    // and the capacity result is filled in, so a field lost or swapped on the way through the file
    // shows up.
    st.position = DIAG_POSITION{2,
                                1,
                                12345,
                                12345,
                                false,
                                {{100, 8, BAD_RANGE::Unreadable}, {900, 1, BAD_RANGE::WriteFailing}},
                                {true, EFakeKind::Wraparound, 2ull << 30, 16}};
    ASSERT_TRUE(SaveDiagState(strPath, st));
    auto back = LoadDiagState(strPath, st.identity);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nStampSalt, st.nStampSalt);
    EXPECT_EQ(back->position.nCycle, 2u);
    EXPECT_EQ(back->position.nPass, 1u);
    EXPECT_EQ(back->position.nBlock, 12345u);
    EXPECT_EQ(back->options.nErrLimit, 7u);
    EXPECT_EQ(back->options.bQuickTest, 0);
    EXPECT_TRUE(back->bKeepData && back->bAddress);
    EXPECT_EQ(back->nCycles, 3u);
    ASSERT_EQ(back->position.BadRanges.size(), 2u);
    EXPECT_EQ(back->position.BadRanges[1].nFirstSector, 900u);
    EXPECT_EQ(back->position.BadRanges[1].eKind, BAD_RANGE::WriteFailing);
    EXPECT_TRUE(back->position.capacity.bChecked);
    EXPECT_EQ(back->position.capacity.eFake, EFakeKind::Wraparound);
    EXPECT_EQ(back->position.capacity.nRealBytes, 2ull << 30);
    EXPECT_EQ(back->position.capacity.nAliasedToSector, 16u);

    JOURNAL_IDENTITY other = st.identity;
    other.strNode = "/dev/sdy"; // the same card in another slot matches
    EXPECT_TRUE(LoadDiagState(strPath, other));
    // The node stays changed from the step before, which was accepted, so the serial is what makes
    // this one fail.
    other.strSerial = "9999";
    EXPECT_FALSE(LoadDiagState(strPath, other));
    // Back to the saved identity, so that the size is the only difference.
    other = st.identity;
    other.nSize += 512;
    EXPECT_FALSE(LoadDiagState(strPath, other));
    EXPECT_NE(DiagStatePathFor(st.identity), DiagStatePathFor(other));
    DeleteDiagState(strPath);
    EXPECT_FALSE(LoadDiagState(strPath, st.identity));
}

// A state file is text a user can edit and a disk image can be swapped under: a value no run
// of this disk can reach, or another image file of the same size, is no state to continue.
TEST(DiagResume, EditedOrForeignStateIsNotContinued) {
    const std::string strPath =
        (fs::temp_directory_path() / ("vornik-state-edit-" + std::to_string(::getpid()) + ".txt")).string();
    DIAG_STATE st;
    st.identity.strNode = "/tmp/card.img";
    st.identity.nSize = 64ull << 20;
    st.identity.nSectorSize = 512;
    st.identity.nFileDevice = 2049;
    st.identity.nFileInode = 77;
    st.bAddress = true;
    st.nCycles = 2;
    st.nStampSalt = 0x1234;
    // A valid position that each edit below spoils in one place. The disk has 131072 sectors,
    // numbered 0 to 131071, and its real end at 32 MiB lies below the claimed 64 MiB.
    st.position = DIAG_POSITION{1, 1, 50, 50, false, {}, {true, EFakeKind::Limbo, 32ull << 20, 0}};
    struct {
        const char* pszName;
        const char* pszKey;
        const char* pszValue;
    } edits[] = {
        {"pass past every pass", "pass", "99"},
        {"no cycles", "cycles", "0"},
        {"cycle past the cycles", "cycle", "2"},
        {"sector past the end", "sector", "131072"},
        {"negative sector", "sector", "-1"},
        {"sector that is no number", "sector", "12x"},
        {"no salt for stamps", "salt", "0"},
        {"a flag that is no flag", "opt_read_only", "2"},
        {"pattern past a byte", "pattern", "256"},
        {"bad range past the end", "bad", "131000:100:0"},
        {"real end past the claim", "capacity", "2:67108864:0"},
        {"real end off a sector", "capacity", "2:1000:0"},
        {"fake kind that is none", "capacity", "9:33554432:0"},
        {"genuine card with a real end", "capacity", "0:33554432:0"},
        {"capacity cut short", "capacity", "2:33554432"},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.pszName);
        ASSERT_TRUE(SaveDiagState(strPath, st));
        // Shows that the state loads before the edit, so the refusal below comes from the edit
        // alone.
        ASSERT_TRUE(LoadDiagState(strPath, st.identity));
        std::ifstream in(strPath);
        std::string strText, strLine;
        while (std::getline(in, strLine)) {
            // Matches only at the start of the line and includes the equals sign, so the key
            // "cycle" does not also change the line of "cycles". If no line matched, the file
            // would still load and the check below would fail.
            if (strLine.rfind(std::string(e.pszKey) + "=", 0) == 0)
                strLine = std::string(e.pszKey) + "=" + e.pszValue;
            strText += strLine + "\n";
        }
        in.close();
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before it is loaded.
        std::ofstream(strPath, std::ios::trunc) << strText;
        EXPECT_FALSE(LoadDiagState(strPath, st.identity));
    }
    // The last edit left a file that is refused for any disk; a good one is needed for the inode
    // to be the reason here.
    ASSERT_TRUE(SaveDiagState(strPath, st));
    JOURNAL_IDENTITY other = st.identity;
    other.nFileInode = 78; // another image file of the same size
    EXPECT_FALSE(LoadDiagState(strPath, other));
    EXPECT_NE(DiagStatePathFor(st.identity), DiagStatePathFor(other));
    DeleteDiagState(strPath);
}

} // namespace
