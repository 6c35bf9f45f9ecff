/*
 * Runs the diagnose engine against a real block device node backed by a sparse image file. The
 * fixture attaches the image, opens the node and fills in the job; the tests add passes and run
 * the engine on them. Results are checked from two sides: what the recorder collected, and the
 * bytes read straight from the image behind the device.
 */
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/DiagEngine.h"
#include "tests/diagnose/DiagRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// 16 MiB plus 5 sectors: whole tracks and a tail.
constexpr uint64_t kImageBytes = (16ull << 20) + 5 * 512;

class DiagLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_LOOP();
        ASSERT_TRUE(MakeSparseFile(m_dir.File("card.img"), kImageBytes));
        ASSERT_TRUE(m_loop.Attach(m_dir.File("card.img"))) << m_loop.Error();
        int nErr = 0;
        m_pDev = PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(m_pDev) << GetSystemErrorText(nErr);
        ASSERT_TRUE(GetDiskSizeInfo(m_job.SizeInfo, m_loop.Node()));
        ASSERT_TRUE(ApplyAddressableSize(m_job.SizeInfo, GetDiskLength(m_loop.Node())));
        // The job borrows raw pointers to the device and options, so later changes to m_options
        // reach every run.
        m_job.hDevice = m_pDev.get();
        m_job.pOptions = &m_options;
        m_job.nCycles = 1;
    }

    std::vector<uint8_t> ImageBytes(uint64_t nOffset, size_t nBytes) {
        std::vector<uint8_t> v(nBytes);
        int fd = ::open(m_dir.File("card.img").c_str(), O_RDONLY);
        // EXPECT, because ASSERT cannot be used in a function returning a value. A failed open
        // also lands here: pread then gives -1.
        EXPECT_EQ(::pread(fd, v.data(), nBytes, static_cast<off_t>(nOffset)), static_cast<ssize_t>(nBytes));
        ::close(fd);
        return v;
    }

    // Members are destroyed in reverse order: the device handle goes before the loop device, and
    // that before the folder with its image. m_clock must precede m_control, which is built from
    // it.
    CTempDir m_dir;
    CLoopDevice m_loop;
    std::unique_ptr<PosixBlockDevice> m_pDev;
    TEST_OPTIONS m_options;
    TEST_JOB m_job;
    CDiagRecorder m_rec;
    CFakeRunClock m_clock;
    CRunControl m_control{m_clock};
};

TEST_F(DiagLoop, QuickTestCoversTheWholeDeviceIncludingTheTail) {
    EXPECT_EQ(m_job.SizeInfo.TotalSectors, kImageBytes / 512);
    AddQuickTestPasses(m_job);
    EXPECT_EQ(DiagThreadProc(m_job, m_rec, m_control), DIAG_FINISHED);
    EXPECT_TRUE(m_rec.errors.empty());
    EXPECT_EQ(m_rec.nFinished, 1);
    // The last pass wrote 0x00 over the 0xFF of the first: check the first and the tail sector.
    EXPECT_EQ(ImageBytes(0, 512), std::vector<uint8_t>(512, 0x00));
    EXPECT_EQ(ImageBytes(kImageBytes - 512, 512), std::vector<uint8_t>(512, 0x00));
}

TEST_F(DiagLoop, DataChangedBehindTheTestIsReportedPerTrack) {
    // Otherwise the mismatch in track 100 would end the read run before the tail.
    m_options.bStopAtError = 0;
    AddStartPasses(m_job, m_options, 0x6B);
    m_job.nPassCount = 1; // write only
    ASSERT_EQ(DiagThreadProc(m_job, m_rec, m_control), DIAG_FINISHED);
    EXPECT_EQ(ImageBytes(kImageBytes - 512, 512), std::vector<uint8_t>(512, 0x6B));

    // Change one byte in track 100 and one in the tail, through the image.
    int fd = ::open(m_dir.File("card.img").c_str(), O_WRONLY);
    // Zero differs from the written 0x6B, so both changed bytes must mismatch.
    uint8_t by = 0;
    ASSERT_EQ(::pwrite(fd, &by, 1, 100 * 32256 + 77), 1);
    ASSERT_EQ(::pwrite(fd, &by, 1, static_cast<off_t>(kImageBytes - 3)), 1);
    ::fsync(fd);
    ::close(fd);

    // The copy keeps nPassCount at 1, so only the replaced pass runs.
    TEST_JOB readJob = m_job;
    readJob.Passes[0] = TEST_PASS{PASS_READ, 0x6B, 0, 0};
    EXPECT_EQ(DiagThreadProc(readJob, m_rec, m_control), DIAG_FINISHED);
    ASSERT_EQ(m_rec.errors.size(), 2u);
    EXPECT_EQ(m_rec.errors[0].nSector, 6300u);
    EXPECT_EQ(m_rec.errors[0].nKind, ERR_VERIFY);
    // Errors carry the track's first sector: 32773 sectors are 520 tracks of 63 plus 13, so a bad
    // byte in sector 32772 is reported at 520 * 63 = 32760.
    EXPECT_EQ(m_rec.errors[1].nSector, (m_job.SizeInfo.TotalTracks - 1) * 63);
    EXPECT_EQ(m_rec.errors[1].nKind, ERR_VERIFY);
}

} // namespace
