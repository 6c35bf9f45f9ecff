/*
 * Checks the device layer against a real loop device backed by a 64 MiB sparse file, so geometry,
 * direct I/O rules and mount handling are seen as the kernel answers them. The fixture makes the
 * image in a temporary directory; a test then either attaches it with the sector size it wants or
 * hands the unattached loop object to a mounted-partition helper. After that the device node path
 * ties the query, open, report and unmount calls together.
 */
#include "tests/support/LoopDevice.h"
#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "report/TechReport.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace {

constexpr unsigned long long kImageBytes = 64ull << 20;

class LoopDisk : public ::testing::Test {
  protected:
    // A failed assertion in SetUp() keeps the test body from running, so the tests can count on
    // the image being there.
    void SetUp() override {
        VORNIK_REQUIRE_LOOP();
        ASSERT_TRUE(MakeSparseFile(m_dir.File("disk.img"), kImageBytes));
    }
    void Attach(unsigned nSectorSize = 512) {
        ASSERT_TRUE(m_loop.Attach(m_dir.File("disk.img"), nSectorSize)) << m_loop.Error();
    }

    // Members are destroyed in reverse order, so m_loop goes before the directory that holds its
    // image.
    CTempDir m_dir;
    CLoopDevice m_loop;
};

TEST_F(LoopDisk, QueriesAndReport) {
    Attach();
    const std::string& strNode = m_loop.Node();
    EXPECT_EQ(GetWholeDisk(strNode), strNode);
    EXPECT_EQ(GetDiskLength(strNode), kImageBytes);
    DISK_GEOMETRY g;
    ASSERT_TRUE(GetDriveGeometry(strNode, g));
    // Loop devices answer no HDIO_GETGEO: the 255 x 63 fallback applies.
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    // 131072 sectors / (255 x 63 = 16065) = 8.16, and only whole cylinders count.
    EXPECT_EQ(g.Cylinders, 8);
    // Filled with junk first, so the empty strings below prove that the call cleared the fields.
    DEVICE_ID_STRINGS ids{"x", "y", "z"};
    EXPECT_TRUE(GetDeviceIdStrings(strNode, ids));
    EXPECT_EQ(ids.strVendor, "");
    EXPECT_EQ(ids.strProduct, "");
    EXPECT_EQ(ids.strRevision, "");

    // The partitionable size is the whole cylinders: 8 x 16065 = 128520 sectors, or 65802240
    // bytes. The surplus is the rest, 131072 - 128520 = 2552 sectors.
    EXPECT_EQ(BuildTechReport(GatherTechReportInput(strNode)),
              "Manufacturer Information:\r\n---------------------------\r\n"
              "Maker Name:\r\nModel Name:\r\nFirmware Version:\r\n\r\n"
              "Media Size Information:\r\n---------------------------\r\n"
              "Total Size:67108864 bytes total, 64.00MB\r\n"
              "Partitionable Size:65802240 bytes total, 62.75MB\r\n"
              "Surplus Size:1306624 bytes, 1.25MB\r\n\r\n"
              "Usable Sectors:128520 sectors\r\n"
              "Surplus Sectors:2552 sectors\r\n"
              "Bytes per Sector:512 bytes\r\n\r\n"
              "Filesystem Information:\r\n---------------------------\r\n"
              "Filesys Usage:unknown or unformatted\r\n");
}

TEST_F(LoopDisk, DirectIoAlignmentIsCheckedNotCrashed) {
    Attach();
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadWrite, nErr);
    ASSERT_TRUE(dev) << GetSystemErrorText(nErr);
    EXPECT_FALSE(dev->IsBuffered());
    EXPECT_EQ(dev->Size(), kImageBytes);
    EXPECT_EQ(dev->SectorSize(), 512u);

    // Twice what is written: the shifted read needs 4097 bytes of room, and the last read asks for
    // 8192.
    AlignedBuffer buf(8192);
    for (size_t i = 0; i < 4096; ++i)
        buf.data()[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(dev->Write(1 << 20, buf.data(), 4096).Complete(4096));
    AlignedBuffer back(4096);
    EXPECT_TRUE(dev->Read(1 << 20, back.data(), 4096).Complete(4096));
    EXPECT_EQ(std::memcmp(buf.data(), back.data(), 4096), 0);

    // Each row breaks one of the three alignment rules and keeps the other two, so its EINVAL can
    // be put down to that rule.
    struct {
        const char* pszCase;
        uint64_t nOffset;
        size_t nBufferShift;
        uint64_t nBytes;
    } unaligned[] = {{"buffer", 0, 1, 4096}, {"offset", 100, 0, 4096}, {"length", 0, 0, 100}};
    for (const auto& c : unaligned) {
        IoResult r = dev->Read(c.nOffset, buf.data() + c.nBufferShift, c.nBytes);
        EXPECT_EQ(r.nErrno, EINVAL) << c.pszCase;
        EXPECT_EQ(r.nDone, 0u) << c.pszCase;
    }

    // Reads that reach the end return what lies before it.
    IoResult r = dev->Read(kImageBytes - 4096, buf.data(), 8192);
    EXPECT_EQ(r.nErrno, 0);
    EXPECT_EQ(r.nDone, 4096u);
}

TEST_F(LoopDisk, LargeSectorMediaRefuseSmallTransfers) {
    Attach(4096);
    DISK_GEOMETRY g;
    ASSERT_TRUE(GetDriveGeometry(m_loop.Node(), g));
    EXPECT_EQ(g.BytesPerSector, 4096u);
    // 16384 sectors of 4096 bytes / 16065 leaves a single whole cylinder.
    EXPECT_EQ(g.Cylinders, int64_t(kImageBytes / 4096 / (255 * 63)));
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->SectorSize(), 4096u);
    AlignedBuffer buf(4096);
    // Same offset and buffer as the read that succeeds below; only the length, an eighth of a
    // sector, is at fault.
    EXPECT_EQ(dev->Read(0, buf.data(), 512).nErrno, EINVAL);
    EXPECT_TRUE(dev->Read(0, buf.data(), 4096).Complete(4096));
}

// A mounted file system blocks raw writing until it is unmounted; partitions resolve to their disk.
TEST_F(LoopDisk, MountedPartitionBlocksWritingUntilUnmounted) {
    CMountedPartition card;
    // Attach() is not called in this test: Create() gets the loop object and the image path, and
    // m_loop.Node() is used only after it. As a local, card is destroyed before the fixture's
    // m_loop and m_dir.
    ASSERT_TRUE(card.Create(m_loop, m_dir.File("disk.img"), m_dir.File("mnt"), "CARD")) << card.Error();
    const std::string strPart = card.Partition();
    const std::string strMount = card.MountPoint();
    EXPECT_EQ(GetWholeDisk(strPart), m_loop.Node());

    auto mounts = GetDiskMounts(m_loop.Node());
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].strMountPoint, strMount);
    FILESYSTEM_PROBE probe = ProbeFilesystem(m_loop.Node());
    EXPECT_TRUE(probe.bFound);
    EXPECT_EQ(probe.strType, "ext4");
    EXPECT_EQ(probe.strLabel, "CARD");
    std::string strReport = BuildTechReport(GatherTechReportInput(strPart));
    EXPECT_NE(strReport.find(" free\r\n"), std::string::npos) << strReport;

    int nErr = 0;
    // The mount is on the partition, yet the whole disk refuses to open for writing. Opening it to
    // read still works.
    EXPECT_FALSE(PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadWrite, nErr));
    EXPECT_EQ(nErr, EBUSY);
    EXPECT_TRUE(PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadOnly, nErr));

    std::string strError;
    ASSERT_TRUE(UnmountDisk(m_loop.Node(), strError)) << strError;
    EXPECT_TRUE(GetDiskMounts(m_loop.Node()).empty());
    EXPECT_TRUE(PosixBlockDevice::Open(m_loop.Node(), PosixBlockDevice::ReadWrite, nErr));
    strReport = BuildTechReport(GatherTechReportInput(m_loop.Node()));
    // Unlike the blank image above, which is "unknown or unformatted", this one still holds a file
    // system that is recognised.
    EXPECT_NE(strReport.find("Filesys Usage:file system not mounted\r\n"), std::string::npos) << strReport;
}

} // namespace
