/*
 * Builds a card image with four copies of one JPEG and serves it through a fault disk that fails
 * reads at one spot. The scan runs directly against that node with a recorder collecting its
 * events, then the command line repeats it on the same node. Both must keep the finds made before
 * the failure.
 */
#include "device/PosixBlockDevice.h"
#include "recover/JpegScan.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// A card whose third chunk the kernel fails to read: the scan ends as aborted, and the photos
// found in the first two chunks stay reported.
TEST(ScanFaultDisk, ReadErrorAbortsTheScanKeepingTheFinds) {
    VORNIK_REQUIRE_FUSE();
    constexpr uint64_t kChunk = 512 * 1024;
    Bytes jpeg = LoadFixture("photo-400x300.jpg");
    Bytes disk(8 * kChunk, 0);
    for (uint64_t nAt : {uint64_t(0), kChunk + 4096, 2 * kChunk + 8192, 5 * kChunk})
        Place(disk, nAt, jpeg);
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    // The temporary stream closes at the end of this statement, so the image is complete on disk
    // before the rig opens it.
    std::ofstream(strImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));

    // Counted in 512-byte sectors, a chunk is 1024, so sector 2548 lies 500 into the third chunk,
    // past the start of the copy at sector 2064.
    CFaultDisk rig(FAULTDISK_CONFIG().Image(strImage).Bad(2 * 1024 + 500, 2 * 1024 + 500, EFaultOp::Read));
    ASSERT_TRUE(rig.Start()) << rig.Error();
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(rig.Node(), PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    ScanParams params;
    params.szDevice = rig.Node();
    CScanRecorder rec;
    ScanThreadProc(params, *dev, rec, rec.Control());
    EXPECT_EQ(rec.Ending(), "aborted");
    ASSERT_EQ(rec.m_found.size(), 2u);
    EXPECT_EQ(rec.m_found[0].nStart, 0u);
    EXPECT_EQ(rec.m_found[1].nStart, kChunk + 4096);
    EXPECT_EQ(rec.m_found[1].Size(), jpeg.size());

    // The command line lists the same two and fails.
    dev.reset();
    std::string strOut;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", rig.Node(), "--list", "--json"}, &strOut), 1);
    EXPECT_EQ(strOut.find("\"scan\": \"aborted\""), strOut.find("\"scan\""));
    // Names count from zero, so IMG_1 is the second find, at byte 528384.
    EXPECT_NE(strOut.find("\"name\": \"IMG_1.JPG\", \"start\": " + std::to_string(kChunk + 4096)),
              std::string::npos)
        << strOut;
    EXPECT_EQ(strOut.find("IMG_2.JPG"), std::string::npos) << strOut;
}

} // namespace
