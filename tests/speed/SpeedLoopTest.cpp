/*
 * Runs whole speed tests against loop devices and a fault-injecting disk, and checks the figures,
 * the end code and what is left on the medium. Each test puts a CDiskSpeedMedium on a device node
 * and hands it to SpeedTestThread with a parameter block, a recorder and the recorder's own
 * CRunControl. Results come back two ways: progress and the end code through the recorder, speeds
 * and errno through the parameter block. The checks follow the call directly because the run is
 * over when SpeedTestThread returns.
 */
#include "device/Mounts.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/SpeedTest.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr uint32_t kImageMiB = 48;
// Each packet size runs this long per direction: long enough for several passes over fresh data,
// short enough for a test.
constexpr double kPacketSeconds = 0.01;

// Counts the callbacks of one run and can ask that run to stop from inside a callback. The
// counters are never reset, so a second run needs a new recorder for its counts to mean anything.
class CDoneRecorder : public CSpeedTestReceiver {
  public:
    // Every kind other than PacketDone counts as a range position.
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        (eKind == PacketDone ? m_nPackets : m_nRanges)++;
        // The sign check comes first, so -1 never reaches the unsigned cast. The position is
        // counted before the stop is requested: stopping at 20 gives 21 ranges, 0 to 20.
        if (m_nStopAtRange >= 0 && eKind == RangeDone && nIndex == uint32_t(m_nStopAtRange))
            m_control.RequestStop();
    }
    void OnSpeedDone(uint32_t nCode) override {
        m_nDone++;
        m_nCode = nCode;
    }
    int m_nPackets = 0, m_nRanges = 0, m_nDone = 0;
    int m_nStopAtRange = -1;
    // Starts at a value no test expects, so a check for 0 cannot pass unless OnSpeedDone was
    // called.
    uint32_t m_nCode = 0xFFFF;
    CRunControl m_control; // one recorder per run, so one control per run
};

// SHA-256 of the whole device, read past the page cache.
std::string DeviceHash(const std::string& strNode) {
    std::string strOut;
    RunCommand({"sh", "-c", "dd if='" + strNode + "' bs=1M iflag=direct status=none | sha256sum"}, &strOut);
    // sha256sum prints 64 hex digits and then the input's name; only the digits are kept.
    return strOut.substr(0, 64);
}

class SpeedLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_LOOP();
        m_strImage = m_dir.File("card.img");
        ASSERT_EQ(
            RunCommand({"sh", "-c",
                        "head -c " + std::to_string(kImageMiB) + "M /dev/urandom > '" + m_strImage + "'"}),
            0);
        // The run writes its packet figures through this pointer, so the tests read them from
        // m_results afterwards.
        m_param.pPacketResults = &m_results;
        // One range position per MiB of the image.
        m_param.nRangeCount = kImageMiB;
        m_param.packetBudget.dMinSeconds = kPacketSeconds;
    }

    CTempDir m_dir;
    std::string m_strImage;
    CLoopDevice m_loop;
    SpeedTestParam m_param;
    PACKET_RESULTS m_results;
    CDoneRecorder m_rec;
};

TEST_F(SpeedLoop, DirectRunAndStoppedRunsLeaveEveryByte) {
    ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
    const std::string strBefore = DeviceHash(m_loop.Node());
    ASSERT_EQ(strBefore.size(), 64u);

    m_param.bDirect = 1;
    CDiskSpeedMedium medium(m_loop.Node(), "", false);
    SpeedTestThread(m_param, medium, m_rec, m_rec.m_control);
    EXPECT_EQ(m_rec.m_nDone, 1);
    EXPECT_EQ(m_rec.m_nCode, 0u) << std::strerror(m_param.nErrno);
    EXPECT_EQ(m_rec.m_nPackets, 10);
    EXPECT_EQ(m_rec.m_nRanges, int(kImageMiB));
    for (int i = 0; i < PACKET_COUNT; ++i) {
        EXPECT_GT(m_results.Read(i), 0.0) << i;
        EXPECT_GT(m_results.Write(i), 0.0) << i;
    }
    for (uint32_t k = 0; k < kImageMiB; ++k) {
        EXPECT_GT(m_param.pRangeRead[k], 0.0) << k;
        EXPECT_GT(m_param.pRangeWrite[k], 0.0) << k;
    }
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);

    // Stopped in the middle of the range test.
    CDoneRecorder stopped;
    stopped.m_nStopAtRange = 20;
    SpeedTestThread(m_param, medium, stopped, stopped.m_control);
    // A requested stop is not an error, so the code is 0 as for a full run.
    EXPECT_EQ(stopped.m_nCode, 0u);
    EXPECT_EQ(stopped.m_nRanges, 21);
    EXPECT_GT(m_param.pRangeWrite[20], 0.0);
    // The first run left a figure above 0.0 here, so 0.0 shows that the second run began with
    // cleared figures.
    EXPECT_EQ(m_param.pRangeRead[21], 0.0);
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore);
}

// File mode: the packet test runs on the mounted file system; raw writing needs the user's leave
// to unmount, and without it the range test does not write.
TEST_F(SpeedLoop, FileModeUsesTmpDatAndUnmountsOnlyWithLeave) {
    CMountedPartition card;
    ASSERT_TRUE(card.Create(m_loop, m_strImage, m_dir.File("mnt"))) << card.Error();
    const std::string strMount = card.MountPoint();

    EXPECT_EQ(CDiskSpeedMedium::FindPacketFolder(m_loop.Node()), strMount);
    m_param.bDirect = 0;
    {
        CDiskSpeedMedium medium(m_loop.Node(), CDiskSpeedMedium::FindPacketFolder(m_loop.Node()), false);
        SpeedTestThread(m_param, medium, m_rec, m_rec.m_control);
        EXPECT_EQ(m_rec.m_nPackets, 10);
        // The refusal comes after the packet test: all 10 packets are in, then the mounted file
        // system keeps the range test from opening the disk.
        EXPECT_EQ(m_rec.m_nCode, SPEED_DONE_NO_DISK);
        EXPECT_EQ(m_param.nErrno, EBUSY);
        EXPECT_NE(medium.LastError().find(strMount), std::string::npos) << medium.LastError();
        EXPECT_EQ(GetDiskMounts(m_loop.Node()).size(), 1u);
        EXPECT_NE(::access((strMount + "/TMP.DAT").c_str(), F_OK), 0) << "TMP.DAT is removed";
        for (int i = 0; i < PACKET_COUNT; ++i) {
            EXPECT_GT(m_results.Read(i), 0.0) << i;
            EXPECT_GT(m_results.Write(i), 0.0) << i;
        }
    }
    {
        // m_rec already holds the first run's counts.
        CDoneRecorder rec;
        CDiskSpeedMedium medium(m_loop.Node(), CDiskSpeedMedium::FindPacketFolder(m_loop.Node()), true);
        SpeedTestThread(m_param, medium, rec, rec.m_control);
        EXPECT_EQ(rec.m_nCode, 0u) << medium.LastError() << std::strerror(m_param.nErrno);
        EXPECT_TRUE(medium.Unmounted());
        EXPECT_TRUE(GetDiskMounts(m_loop.Node()).empty());
        EXPECT_EQ(rec.m_nRanges, int(kImageMiB));
    }
    // The file system came through the packet test and the raw write-back intact.
    EXPECT_TRUE(card.FileSystemClean());
}

// A bad sector in the range: the run ends with the error code, positions before it keep their
// figures, the ones from it on stay 0.0, and nothing was changed.
TEST(SpeedFaultDisk, BadSectorInRangeEndsTheRunWithItsCode) {
    VORNIK_REQUIRE_FUSE();
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_EQ(RunCommand({"sh", "-c", "head -c 32M /dev/urandom > '" + strImage + "'"}), 0);
    std::string strBefore;
    // The output holds the path as well as the hash; both calls name the same file, so whole lines
    // can be compared.
    RunCommand({"sha256sum", strImage}, &strBefore);
    {
        // With 2048 sectors of 512 bytes per MiB, sector 20 * 2048 + 9 = 40969 lies inside
        // position 20. Positions 0 to 19 therefore finish, which gives the 20 ranges expected
        // below.
        CFaultDisk disk(FAULTDISK_CONFIG().Image(strImage).Bad(20 * 2048 + 9, 20 * 2048 + 9, EFaultOp::Read));
        ASSERT_TRUE(disk.Start()) << disk.Error();
        PACKET_RESULTS results;
        SpeedTestParam param;
        param.bDirect = 1;
        param.packetBudget.dMinSeconds = kPacketSeconds;
        param.pPacketResults = &results;
        param.nRangeCount = 32;
        CDiskSpeedMedium medium(disk.Node(), "", false);
        CDoneRecorder rec;
        SpeedTestThread(param, medium, rec, rec.m_control);
        EXPECT_EQ(rec.m_nDone, 1);
        // The end code is the errno value itself, and nErrno repeats it.
        EXPECT_EQ(rec.m_nCode, uint32_t(EIO));
        EXPECT_EQ(param.nErrno, EIO);
        EXPECT_EQ(rec.m_nPackets, 10);
        EXPECT_EQ(rec.m_nRanges, 20);
        for (uint32_t k = 0; k < 32; ++k) {
            if (k < 20) {
                EXPECT_GT(param.pRangeRead[k], 0.0) << k;
                EXPECT_GT(param.pRangeWrite[k], 0.0) << k;
            } else {
                EXPECT_EQ(param.pRangeRead[k], 0.0) << k;
                // Position 20 has no write figure either, as its read already failed.
                EXPECT_EQ(param.pRangeWrite[k], 0.0) << k;
            }
        }
    }
    // The rig's scope has ended, so this hash reads the image without the rig in front of it.
    std::string strAfter;
    RunCommand({"sha256sum", strImage}, &strAfter);
    EXPECT_EQ(strAfter, strBefore);
}

// A slow region shows up as the slowest positions. The rig adds 200 ms per MiB there, so those
// positions cannot exceed 5 MB/s whatever the machine does.
TEST(SpeedFaultDisk, SlowRegionShowsAsSlowPositions) {
    VORNIK_REQUIRE_FUSE();
    // Sectors 20480 to 26623 are MiB 10, 11 and 12. The delay is in microseconds: 200000 is 0.2 s
    // per MiB, and 1 MiB / 0.2 s gives the limit of 5.0 checked below.
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(24ull << 20).Slow(10 * 2048, 13 * 2048 - 1, 200000));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    PACKET_RESULTS results;
    SpeedTestParam param;
    param.bDirect = 1;
    param.packetBudget.dMinSeconds = kPacketSeconds;
    param.pPacketResults = &results;
    param.nRangeCount = 24;
    CDiskSpeedMedium medium(disk.Node(), "", false);
    CDoneRecorder rec;
    SpeedTestThread(param, medium, rec, rec.m_control);
    ASSERT_EQ(rec.m_nCode, 0u) << std::strerror(param.nErrno);
    for (uint32_t k = 10; k < 13; ++k) {
        EXPECT_LE(param.pRangeRead[k], 5.0) << k;
        EXPECT_LE(param.pRangeWrite[k], 5.0) << k;
    }
    // Holds position numbers, which are sorted by their read speed so that the slowest come first.
    std::vector<uint32_t> order(24);
    for (uint32_t k = 0; k < 24; ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return param.pRangeRead[a] < param.pRangeRead[b]; });
    // Which of the three slow positions is slowest depends on timing, so they are put back in
    // position order before comparing.
    std::sort(order.begin(), order.begin() + 3);
    EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + 3), (std::vector<uint32_t>{10, 11, 12}));
}

} // namespace
