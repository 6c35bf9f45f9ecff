/*
 * Checks the mount table parser on a hand-written mountinfo file, and the usage and file system
 * queries on a blank image that is not mounted.
 */
#include "device/Mounts.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/sysmacros.h>

namespace {

TEST(MountInfo, ParsesOptionalFieldsAndEscapes) {
    CTempDir dir;
    // The fields before the lone "-" vary in number: two in the first row, none in the second.
    // Octal escapes stand for a space (040) and a backslash (134); the malformed third line is
    // skipped.
    std::ofstream(dir.File("mountinfo")) << "36 35 98:0 /mnt1 /mnt/a\\040b\\134c rw,noatime master:1 "
                                            "shared:7 - ext3 /dev/root rw,errors=continue\n"
                                            "37 35 8:17 / /media/x rw - vfat /dev/sdb1 rw\n"
                                            "garbage line\n";
    auto mounts = ReadMountInfo(dir.File("mountinfo"));
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].nDevice, makedev(98, 0));
    EXPECT_EQ(mounts[0].strMountPoint, "/mnt/a b\\c");
    EXPECT_EQ(mounts[0].strFsType, "ext3");
    EXPECT_EQ(mounts[0].strSource, "/dev/root");
    EXPECT_EQ(mounts[1].nDevice, makedev(8, 17));
}

TEST(MountInfo, UnmountedImageHasNoUsage) {
    CTempDir dir;
    ASSERT_TRUE(MakeSparseFile(dir.File("x.img"), 1 << 20));
    // Nonzero, so a failed call that overwrote nTotal would show.
    uint64_t nTotal = 1, nFree = 2;
    EXPECT_FALSE(GetFilesystemUsage(dir.File("x.img"), nTotal, nFree));
    EXPECT_EQ(nTotal, 1u);
    EXPECT_FALSE(ProbeFilesystem(dir.File("x.img")).bFound);
}

} // namespace
