#include "recover/FileSystemPass.h"
#include "recover/FsListing.h"
#include "tests/recover/HostileCards.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

struct HOSTILE_CASE {
    const char* szName;
    std::vector<uint8_t> (*fnMake)(uint64_t);
    // What each file may cover at most: the clusters its chain has before it repeats one, or
    // the rest of the data area for a file said to lie in a row (-1).
    std::map<std::string, int64_t> covered;
};

std::ostream& operator<<(std::ostream& os, const HOSTILE_CASE& c) {
    return os << c.szName;
}

constexpr uint64_t kDisk = 4ull << 20;

class HostileFsTest : public ::testing::TestWithParam<HOSTILE_CASE> {
  protected:
    void SetUp() override {
        std::vector<uint8_t> image = GetParam().fnMake(kDisk);
        std::copy(image.begin(), image.end(), m_dev.Data().begin());
    }
    MemoryBlockDevice m_dev{kDisk};
};

// A looping chain ends before the first cluster met again, so no file holds a cluster twice or
// more bytes than its volume's data area, whatever its entry claims.
TEST_P(HostileFsTest, ChainsStopAtTheFirstRepeatedCluster) {
    CRunControl control;
    FS_LISTING listing = ListFileSystems(m_dev, control);
    ASSERT_EQ(listing.volumes.size(), 1u);
    const FS_VOLUME& v = listing.volumes[0];
    const uint64_t nDataArea = v.nClusters * v.nClusterBytes;
    std::map<std::string, int64_t> covered;
    for (const FS_FILE& f : listing.files) {
        covered[f.strPath] = static_cast<int64_t>(f.Covered());
        EXPECT_LE(f.Covered(), nDataArea) << f.strPath;
        std::vector<FS_EXTENT> sorted = f.extents;
        std::sort(sorted.begin(), sorted.end(),
                  [](const FS_EXTENT& a, const FS_EXTENT& b) { return a.nOffset < b.nOffset; });
        for (size_t i = 1; i < sorted.size(); ++i)
            EXPECT_LE(sorted[i - 1].End(), sorted[i].nOffset) << f.strPath << ": a cluster twice";
    }
    std::map<std::string, int64_t> want = GetParam().covered;
    for (const FS_FILE& f : listing.files)
        if (want.count(f.strPath) && want[f.strPath] < 0 && !f.extents.empty())
            want[f.strPath] = static_cast<int64_t>(v.nDataOffset + nDataArea - f.extents.front().nOffset);
    EXPECT_EQ(covered, want);
}

// None of the lying entries becomes a photo, and the whole scan keeps every find on the disk.
TEST_P(HostileFsTest, NoFindIsLargerThanTheDisk) {
    ScanParams params;
    params.szDevice = "hostile.img";
    CRunControl control;
    CPhotoNames names;
    FS_PHOTOS photos = FindFileSystemPhotos(params, m_dev, control, names);
    EXPECT_TRUE(photos.images.empty()) << photos.images.front().szOriginalPath;

    CScanRecorder rec;
    ScanThreadProc(params, m_dev, rec, rec.Control());
    EXPECT_EQ(rec.Ending(), "finished");
    for (const FoundImage& image : rec.m_found)
        EXPECT_LE(image.Size(), kDisk) << image.szName;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileFsTest,
    ::testing::Values(
        HOSTILE_CASE{"Fat32",
                     MakeLoopingFat32,
                     {{"/LOOP1.JPG", 512}, {"/LOOP2.JPG", 1024}, {"/CHAIN.JPG", 17 * 512}, {"/_IG.JPG", -1}}},
        HOSTILE_CASE{"Exfat",
                     MakeLoopingExfat,
                     {{"/LOOP.JPG", 512}, {"/ROW.JPG", -1}, {"/WRAP.JPG", 512}, {"/GONE.JPG", -1}}}),
    [](const ::testing::TestParamInfo<HOSTILE_CASE>& info) { return std::string(info.param.szName); });

// However many extents the entries scatter their files into, the listing holds at most the
// limit's; a file past it comes without extents, and so is never taken for a whole file.
TEST(HostileFsLimitTest, ExtentsStayWithinTheLimit) {
    MemoryBlockDevice dev(kDisk);
    std::vector<uint8_t> image = MakeLoopingFat32(kDisk);
    std::copy(image.begin(), image.end(), dev.Data().begin());
    CRunControl control;
    FS_LIMITS limits;
    limits.nMaxExtents = 3;
    FS_LISTING listing = ListFileSystems(dev, control, limits);
    size_t nExtents = 0;
    for (const FS_FILE& f : listing.files)
        nExtents += f.extents.size();
    EXPECT_LE(nExtents, 3u);
    ASSERT_EQ(listing.files.size(), 4u);
    EXPECT_TRUE(listing.files[3].extents.empty()) << "the fourth file is past the limit";
}

} // namespace
