// The surface test on the fault rig: the kernel itself fails the bad sectors.
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/DiagEngine.h"
#include "tests/diagnose/DiagRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ERRORS = std::vector<std::pair<uint64_t, uint32_t>>; // sector, kind

ERRORS Seen(const CDiagRecorder& rec) {
    ERRORS v;
    for (const auto& e : rec.errors)
        v.push_back({e.nSector, e.nKind});
    return v;
}

class DiagRig : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_FUSE();
        m_options.bStopAtError = 0;
    }
    // Runs Start's passes (write and read with 0xA5) over the whole device.
    DiagOutcome RunStart(CFaultDisk& disk) {
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadWrite, nErr);
        EXPECT_TRUE(pDev) << GetSystemErrorText(nErr);
        if (!pDev)
            return DIAG_ENDED_BY_ERRORS;
        TEST_JOB job;
        EXPECT_TRUE(GetDiskSizeInfo(job.SizeInfo, disk.Node()));
        EXPECT_TRUE(ApplyAddressableSize(job.SizeInfo, GetDiskLength(disk.Node())));
        job.hDevice = pDev.get();
        job.pOptions = &m_options;
        job.nCycles = 1;
        AddStartPasses(job, m_options, 0xA5);
        CFakeRunClock clock;
        CRunControl control(clock);
        return DiagThreadProc(job, m_rec, control);
    }

    TEST_OPTIONS m_options;
    CDiagRecorder m_rec;
};

TEST_F(DiagRig, SectorModeReportsExactlyTheBadSectors) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(4 << 20).Bad(1000, 1002).Bad(5000, 5000, EFaultOp::Read));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    m_options.bQuickTest = 0;
    EXPECT_EQ(RunStart(disk), DIAG_FINISHED);
    EXPECT_EQ(Seen(m_rec), (ERRORS{{1000, ERR_WRITE},
                                   {1001, ERR_WRITE},
                                   {1002, ERR_WRITE},
                                   {1000, ERR_READ},
                                   {1001, ERR_READ},
                                   {1002, ERR_READ},
                                   {5000, ERR_READ}}));
    for (const auto& e : m_rec.errors)
        EXPECT_EQ(e.dwError, uint32_t(EIO));
}

TEST_F(DiagRig, QuickModeReportsTheTracksOfTheBadSectors) {
    // Sector 1000 lies in track 15 (sectors 945-1007), 5000 in track 79 (4977-5039).
    CFaultDisk disk(FAULTDISK_CONFIG()
                        .ImageBytes(4 << 20)
                        .Bad(1000, 1000, EFaultOp::Read)
                        .Bad(5000, 5001, EFaultOp::Read));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    EXPECT_EQ(RunStart(disk), DIAG_FINISHED);
    EXPECT_EQ(Seen(m_rec), (ERRORS{{945, ERR_READ}, {4977, ERR_READ}}));
}

TEST_F(DiagRig, WriteBadRangeIsAWriteErrorAndReadsBackWrong) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(4 << 20).Bad(2048, 2048, EFaultOp::Write));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    EXPECT_EQ(RunStart(disk), DIAG_FINISHED);
    // The refused track keeps its old zeros, so the read pass finds other data there.
    EXPECT_EQ(Seen(m_rec), (ERRORS{{2016, ERR_WRITE}, {2016, ERR_VERIFY}}));
}

TEST_F(DiagRig, VanishingDeviceEndsTheRunWithErrors) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(16 << 20).VanishAfterMiB(2));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    EXPECT_EQ(RunStart(disk), DIAG_ENDED_BY_ERRORS);
    EXPECT_EQ(m_rec.errors.size(), 51u);
    EXPECT_EQ(m_rec.nFinished + m_rec.nAborted, 0);
    EXPECT_EQ(m_rec.errors[0].nKind, ERR_WRITE);
}

TEST_F(DiagRig, CliReportsBadTracksAndExitsWithErrorsFound) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(8 << 20).Bad(1000, 1000, EFaultOp::Read));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    std::string strOut;
    EXPECT_EQ(
        RunCommand({VORNIK_CLI_PATH, "diagnose", "--error-limit", "10", "--pattern", "3c", "-y", disk.Node()},
                   &strOut),
        1)
        << strOut;
    EXPECT_NE(strOut.find(
                  "Test started.\nError sector: 945 (Input/output error)\nTest finished with 1 error found.\n"
                  "Test completed with 1 error found, if you encounter"),
              std::string::npos)
        << strOut;
}

} // namespace
