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

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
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
    // Runs Start's passes (write and read with 0xA5, or ADDRESS) over the whole device, one block
    // per request (the classic worker) or as the page and the command line run it.
    DiagOutcome RunStart(CFaultDisk& disk, bool bFast = false, bool bAddress = false) {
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
        if (bFast) {
            job.nRequestBytes = kDiagRequestBytes;
            job.bProbeFailures = true;
        }
        AddStartPasses(job, m_options, 0xA5, bAddress);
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

// The command line's ADDRESS run on a card that wraps at 24 MiB of the 64 MiB it claims: the
// verdict in the text and, with --json, one object on stdout.
TEST_F(DiagRig, CliAddressRunJudgesAWraparoundCard) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(24 << 20).ClaimedBytes(64 << 20));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    std::string strOut;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "--pattern", "address", "--error-limit", "100", "-y",
                          disk.Node()},
                         &strOut),
              1);
    EXPECT_NE(strOut.find("Test pattern: ADDRESS\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("The card holds only 24.0 MiB of the 64.0 MiB it claims: data written from sector "
                          "49152 on comes back at sector 0 (wraparound)."),
              std::string::npos)
        << strOut;
    // Past the real end the card keeps nothing: the passes stop there, and no error rule is met.
    const std::string strJson = "{\"outcome\":\"finished\",\"pattern\":\"ADDRESS\",\"errors\":0,";
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "--pattern", "ADDRESS", "--error-limit", "100",
                          "--json", "-y", disk.Node()},
                         &strOut),
              1);
    EXPECT_EQ(strOut.rfind(strJson, 0), 0u) << strOut;
    EXPECT_EQ(std::count(strOut.begin(), strOut.end(), '\n'), 1) << strOut;
    EXPECT_NE(strOut.find("\"verdict\":{\"verdict\":\"fake-capacity\""), std::string::npos) << strOut;
}

struct LAYOUT {
    const char* pszName;
    FAULTDISK_CONFIG config;
    bool bQuick;
    uint32_t nErrLimit;
    const char* pszBadSectors; // the fast run's summary line
};

// Large requests give exactly the error reports of one block per request (same blocks, kinds,
// errno values and order, same end by the error rule), and the summary names the exact sectors.
TEST_F(DiagRig, LargeRequestsReportWhatOneBlockPerRequestReports) {
    constexpr uint64_t M = 1 << 20;
    // In quick mode a request holds 130 tracks (8190 sectors); 8 MiB end in a tail of 4 sectors.
    const LAYOUT layouts[] = {
        {"quick, unreadable run", FAULTDISK_CONFIG().ImageBytes(8 * M).Bad(3000, 3007, EFaultOp::Read), true,
         50, "Bad sectors: 3000\u20133007 (8 sectors, unreadable)."},
        {"quick, across a request boundary and in the tail",
         FAULTDISK_CONFIG().ImageBytes(8 * M).Bad(8185, 8195).Bad(16382, 16382, EFaultOp::Read), true, 50,
         "Bad sectors: 8185\u20138195 (11 sectors, unreadable), 8185\u20138195 (11 sectors, write-failing), "
         "16382 (1 sector, unreadable)."},
        {"quick, write-failing sector and sector 0",
         FAULTDISK_CONFIG().ImageBytes(8 * M).Bad(0, 0, EFaultOp::Read).Bad(2048, 2048, EFaultOp::Write),
         true, 50, "Bad sectors: 0 (1 sector, unreadable), 2048 (1 sector, write-failing)."},
        {"quick, error rule ends the run",
         FAULTDISK_CONFIG().ImageBytes(8 * M).Bad(100, 1000, EFaultOp::Read), true, 3, nullptr},
        {"sector mode, scattered",
         FAULTDISK_CONFIG().ImageBytes(4 * M).Bad(5, 6).Bad(2047, 2049, EFaultOp::Read), false, 50,
         "Bad sectors: 5\u20136 (2 sectors, unreadable), 5\u20136 (2 sectors, write-failing), 2047\u20132049 "
         "(3 "
         "sectors, unreadable)."},
    };
    for (const LAYOUT& l : layouts) {
        SCOPED_TRACE(l.pszName);
        m_options.bQuickTest = l.bQuick ? 1 : 0;
        m_options.nErrLimit = l.nErrLimit;
        std::vector<TEST_ERROR> reference;
        DiagOutcome eReference;
        {
            CFaultDisk disk(l.config);
            ASSERT_TRUE(disk.Start()) << disk.Error();
            m_rec = CDiagRecorder();
            eReference = RunStart(disk);
            reference = m_rec.errors;
        }
        CFaultDisk disk(l.config);
        ASSERT_TRUE(disk.Start()) << disk.Error();
        m_rec = CDiagRecorder();
        EXPECT_EQ(RunStart(disk, true), eReference);
        ASSERT_EQ(m_rec.errors.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            EXPECT_EQ(m_rec.errors[i].nSector, reference[i].nSector) << i;
            EXPECT_EQ(m_rec.errors[i].nKind, reference[i].nKind) << i;
            EXPECT_EQ(m_rec.errors[i].dwError, reference[i].dwError) << i;
        }
        ASSERT_EQ(m_rec.summaries.size(), 1u);
        if (l.pszBadSectors) {
            EXPECT_EQ(BadSectorsLine(m_rec.summaries[0].verdict), l.pszBadSectors);
        }
        EXPECT_FALSE(m_rec.summaries[0].verdict.bVanished);
    }
}

// A card that goes away ends the run at once, as vanished rather than as bad sectors: when the rig
// drops off, and when it stops answering until its connection is aborted.
TEST_F(DiagRig, VanishedCardEndsTheRunAtOnce) {
    {
        SCOPED_TRACE("drops off after 2 MiB");
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(64 << 20).VanishAfterMiB(2));
        ASSERT_TRUE(disk.Start()) << disk.Error();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(RunStart(disk, true), DIAG_VANISHED);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        ASSERT_EQ(m_rec.summaries.size(), 1u);
        const VERDICT& v = m_rec.summaries[0].verdict;
        EXPECT_TRUE(v.bVanished);
        EXPECT_LE(v.nVanishedAfterBytes, 3u << 20);
        EXPECT_EQ(m_rec.errors.size(), 1u);
        EXPECT_EQ(VerdictKindName(v), "vanished");
        EXPECT_NE(DiagSummaryText(m_rec.summaries[0]).find("The card stopped responding at sector "),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("freezes, then the connection is aborted");
        m_rec = CDiagRecorder();
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(256 << 20).Slow(0, 256 * 2048 - 1, 20000));
        ASSERT_TRUE(disk.Start()) << disk.Error();
        auto run = std::async(std::launch::async, [&] { return RunStart(disk, true); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(disk.Freeze());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(disk.Abort());
        auto tAbort = std::chrono::steady_clock::now();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - tAbort, std::chrono::seconds(2));
        EXPECT_EQ(run.get(), DIAG_VANISHED);
        ASSERT_EQ(m_rec.summaries.size(), 1u);
        EXPECT_TRUE(m_rec.summaries[0].verdict.bVanished);
    }
}

} // namespace
