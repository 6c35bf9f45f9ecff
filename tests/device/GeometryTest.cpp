/*
 * Checks the totals computed from a disk geometry, and what the device queries answer for an image
 * file, a missing path and a character device. The first two tests fill the geometry by hand and
 * the next uses a sparse file, so no drive is needed.
 */
#include "device/DeviceQuery.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

namespace {

// 121 * 255 * 63 = 1943865 sectors.
TEST(Geometry, WholeCylindersOnlyWorkedExample) {
    DISK_GEOMETRY g;
    g.Cylinders = 121;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    DISK_SIZE_INFO d = MakeDiskSizeInfo(g);
    EXPECT_EQ(d.TotalSectors, 1943865u);
    EXPECT_EQ(d.TotalTracks, 121u * 255u);
    EXPECT_EQ(d.BytesPerSector, 512u);
    EXPECT_EQ(d.BytesPerTrack, 63u * 512u);
    EXPECT_EQ(d.Reserved, 0u);
}

TEST(Geometry, ProductsDoNotOverflowOnLargeCards) {
    DISK_GEOMETRY g;
    g.Cylinders = 2000000; // a 16 TB medium
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 4096;
    // The product is 32130000000, beyond 32 bits, so the multiplication must be done in 64.
    EXPECT_EQ(MakeDiskSizeInfo(g).TotalSectors, 2000000ull * 255 * 63);
}

// An image file has no driver geometry: 512-byte sectors and 255 x 63, cylinders from the length.
TEST(Geometry, ImageFileFallsBackTo255x63) {
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 1000341504ull));
    DISK_GEOMETRY g;
    ASSERT_TRUE(GetDriveGeometry(strImage, g));
    // 1000341504 / 512 = 1953792 sectors; divided by 255 * 63 = 16065 that gives 121 whole
    // cylinders with 9927 sectors left over. GetDiskLength still reports the full length.
    EXPECT_EQ(g.Cylinders, 121);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(GetDiskLength(strImage), 1000341504ull);
    EXPECT_EQ(GetWholeDisk(strImage), strImage);
}

TEST(Geometry, MissingPathFailsEverywhere) {
    DISK_GEOMETRY g;
    // A value no failed query would produce, to show that the output is left alone.
    g.Cylinders = 7;
    EXPECT_FALSE(GetDriveGeometry("/nonexistent/vornik.img", g));
    EXPECT_EQ(g.Cylinders, 7); // untouched on failure
    EXPECT_EQ(GetDiskLength("/nonexistent/vornik.img"), 0u);
    DISK_SIZE_INFO d;
    d.TotalSectors = 9;
    EXPECT_FALSE(GetDiskSizeInfo(d, "/nonexistent/vornik.img"));
    EXPECT_EQ(d.TotalSectors, 9u);
    DEVICE_ID_STRINGS ids;
    EXPECT_FALSE(GetDeviceIdStrings("/nonexistent/vornik.img", ids));
    EXPECT_EQ(GetWholeDisk("/dev/null"), ""); // a character device is no disk
}

TEST(Geometry, SystemErrorTextEndsInLineBreak) {
    EXPECT_EQ(GetSystemErrorText(EIO), "Input/output error\n");
}

} // namespace
