/*
 * Runs FormatDisk on real storage and judges the outcome with outside tools. An image file covers
 * both FAT types, a path that does not exist covers refusal, and a mounted loop device covers a
 * disk in use. sfdisk then reads back the partition table, and blkid probes the file system at the
 * partition's first byte.
 */
#include "diagnose/FormatDisk.h"
#include "device/Mounts.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>

namespace {

TEST(FormatDisk, ImageGetsOnePartitionWithTheChosenFat) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 64ull << 20));
    // The second pass formats over the FAT32 left by the first. 64 MiB is 131072 sectors; less the
    // 2048 in front of the partition, 129024 remain.
    for (bool bFat32 : {true, false}) {
        std::string strError;
        ASSERT_EQ(FormatDisk(strImage, bFat32, true, strError), FORMAT_DONE) << strError;
        std::string strTable;
        ASSERT_EQ(RunCommand({"sfdisk", "--dump", strImage}, &strTable), 0);
        EXPECT_NE(
            strTable.find("start=        2048, size=      129024, type=" + std::string(bFat32 ? "c" : "e")),
            std::string::npos)
            << strTable;
        std::string strProbe;
        ASSERT_EQ(RunCommand({"blkid", "-p", "-O", std::to_string(2048 * 512), "-s", "VERSION", "-o", "value",
                              strImage},
                             &strProbe),
                  0);
        EXPECT_EQ(strProbe, bFat32 ? "FAT32\n" : "FAT16\n");
    }
}

TEST(FormatDisk, NoDiskCannotBeFormatted) {
    std::string strError;
    EXPECT_EQ(FormatDisk("/nonexistent/card.img", true, true, strError), FORMAT_NOFORMAT);
    EXPECT_FALSE(strError.empty());
}

TEST(FormatDisk, MountedLoopDeviceIsUnmountedThenFormattedInFull) {
    VORNIK_REQUIRE_LOOP();
    CTempDir dir;
    ASSERT_TRUE(MakeSparseFile(dir.File("disk.img"), 32ull << 20));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(dir.File("disk.img"))) << loop.Error();
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", loop.Node()}), 0);
    std::string strMount = dir.File("mnt");
    std::filesystem::create_directory(strMount);
    ASSERT_EQ(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    std::string strError;
    int nResult = FormatDisk(loop.Node(), true, false, strError);
    // Checked before the result is asserted, because a failed ASSERT returns at once and would
    // leave the file system mounted on the loop device.
    if (!GetDiskMounts(loop.Node()).empty())
        ::umount2(strMount.c_str(), MNT_DETACH);
    ASSERT_EQ(nResult, FORMAT_DONE) << strError;
    std::string strProbe;
    ASSERT_EQ(RunCommand(
                  {"blkid", "-p", "-O", std::to_string(2048 * 512), "-s", "TYPE", "-o", "value", loop.Node()},
                  &strProbe),
              0);
    // blkid gives the type vfat for FAT16 and FAT32 alike, so only the family is checked here.
    EXPECT_EQ(strProbe, "vfat\n");
}

} // namespace
