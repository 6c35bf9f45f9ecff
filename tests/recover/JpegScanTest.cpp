#include "recover/JpegScan.h"
#include "device/PosixBlockDevice.h"
#include "recover/FindCheck.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kChunk = kSector * 1024;

class JpegScanTest : public ::testing::Test {
  protected:
    CScanRecorder Scan(BlockDevice& dev, std::function<void(size_t, CRunControl&)> fnOnFound = nullptr) {
        ScanParams params;
        params.szDevice = "/dev/test";
        CScanRecorder rec;
        rec.m_fnOnFound = std::move(fnOnFound);
        EXPECT_EQ(ScanThreadProc(params, dev, rec, rec.Control()), 0);
        return rec;
    }
    static MemoryBlockDevice DiskWith(uint64_t nSize, const std::vector<std::pair<uint64_t, Bytes>>& images,
                                      uint32_t nSector = 512) {
        MemoryBlockDevice dev(nSize, nSector);
        for (const auto& [nOffset, jpeg] : images)
            Place(dev.Data(), nOffset, jpeg);
        return dev;
    }
};

struct FOUND {
    uint64_t nStart;
    uint64_t nSize;
    bool operator==(const FOUND& o) const { return nStart == o.nStart && nSize == o.nSize; }
};
std::ostream& operator<<(std::ostream& os, const FOUND& f) {
    return os << "{" << f.nStart << ", " << f.nSize << "}";
}

std::vector<FOUND> Finds(const CScanRecorder& rec) {
    std::vector<FOUND> v;
    for (const auto& f : rec.m_found)
        v.push_back({f.nStart, f.nEnd - f.nStart});
    return v;
}

// A photo starts FF D8 FF and whatever segment its maker put first; its header segments, not a
// fixed fourth byte, tell it from chance bytes.
TEST_F(JpegScanTest, EveryHeaderThatLeadsToScanDataStartsAPhotoAtASectorStart) {
    Bytes jpeg = LoadFixture("noise-160x120.jpg");
    Bytes badChain = WithCommentFirst(jpeg, "edited");
    badChain[5] += 1; // the comment's length lands one byte past the next marker
    auto FrameAt = [](const Bytes& image) {
        for (size_t i = 2; i + 1 < image.size(); ++i)
            if (image[i] == 0xFF && image[i + 1] == 0xC0)
                return i;
        return size_t(0);
    };
    ASSERT_NE(FrameAt(jpeg), 0u);
    Bytes noFrame = jpeg;
    noFrame[FrameAt(jpeg) + 1] = 0xFE; // the frame header becomes a comment: a scan with no frame
    Bytes badFrameLength = jpeg;
    badFrameLength[FrameAt(jpeg) + 9] ^= 0x02; // SOF0's component count no longer fits its length
    struct {
        const char* szName;
        Bytes image;
        uint64_t nOffset;
        bool bFound;
    } cases[] = {
        {"APP0 JFIF", jpeg, 10 * kSector, true},
        {"APP1 Exif", WithFirstMarker(jpeg, 0xE1), 10 * kSector, true},
        {"APP13", WithFirstMarker(jpeg, 0xED), 10 * kSector, true},
        {"APP14 Adobe", WithFirstMarker(jpeg, 0xEE), 10 * kSector, true},
        {"comment first (FF D8 FF FE)", WithCommentFirst(jpeg, "made with an editor"), 10 * kSector, true},
        {"APP0 turned comment", WithFirstMarker(jpeg, 0xFE), 10 * kSector, true},
        {"metadata stripped (FF D8 FF DB)", WithoutApp0(jpeg), 10 * kSector, true},
        {"not at a sector start", jpeg, 10 * kSector + 100, false},
        {"segment lengths do not chain", badChain, 10 * kSector, false},
        {"scan without a frame header", noFrame, 10 * kSector, false},
        {"frame header length off its components", badFrameLength, 10 * kSector, false},
        {"reserved marker C8 first", WithFirstMarker(jpeg, 0xC8), 10 * kSector, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        auto dev = DiskWith(kChunk, {{c.nOffset, c.image}});
        auto rec = Scan(dev);
        EXPECT_EQ(rec.Ending(), "finished");
        std::vector<FOUND> expected;
        if (c.bFound)
            expected.push_back({c.nOffset, c.image.size()});
        EXPECT_EQ(Finds(rec), expected);
        if (c.bFound && rec.m_found.size() == 1) {
            EXPECT_EQ(rec.m_found[0].eStatus, FIND_COMPLETE);
        }
    }
}

TEST_F(JpegScanTest, ExifThumbnailIsPartOfTheImageAndNotASecondFind) {
    Bytes exif = WithExifThumbnail(LoadFixture("photo-400x300.jpg"), LoadFixture("progressive-120x90.jpg"));
    auto dev = DiskWith(kChunk, {{2 * kSector, exif}});
    auto rec = Scan(dev);
    EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{2 * kSector, exif.size()}}));
}

// The end marker's FF is the last byte of chunk 0 and its D9 the first of chunk 1; the next
// image starts in the sector right after that D9, and a third right after the second.
TEST_F(JpegScanTest, EndMarkerSplitOverChunksAndImagesBackToBack) {
    Bytes first = PaddedTo(LoadFixture("noise-160x120.jpg"), 28 * kSector + 1);
    uint64_t nFirst = kChunk - 28 * kSector;
    Bytes second = LoadFixture("progressive-120x90.jpg");
    uint64_t nSecond = kChunk + kSector;
    Bytes third = LoadFixture("photo-400x300.jpg");
    uint64_t nThird = nSecond + (second.size() + kSector - 1) / kSector * kSector;
    auto dev = DiskWith(3 * kChunk, {{nFirst, first}, {nSecond, second}, {nThird, third}});
    ASSERT_EQ(dev.Data()[kChunk - 1], 0xFF);
    ASSERT_EQ(dev.Data()[kChunk], 0xD9);
    auto rec = Scan(dev);
    EXPECT_EQ(rec.Ending(), "finished");
    EXPECT_EQ(Finds(rec),
              (std::vector<FOUND>{{nFirst, first.size()}, {nSecond, second.size()}, {nThird, third.size()}}));
    ASSERT_EQ(rec.m_found.size(), 3u);
    EXPECT_EQ(rec.m_found[0].szName, "IMG_0.JPG");
    EXPECT_EQ(rec.m_found[2].szName, "IMG_2.JPG");
    EXPECT_EQ(rec.m_found[2].szDevice, "/dev/test");
}

TEST_F(JpegScanTest, ImageSpanningSeveralChunks) {
    Bytes big = MakeSyntheticJpeg(1300000, 3, 4000);
    auto dev = DiskWith(4 * kChunk, {{1000 * kSector, big}});
    auto rec = Scan(dev);
    EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{1000 * kSector, big.size()}}));
}

// A photo written over the scan data of an older one: the older one ends just before the new
// FF D8 and is still reported; the new one is found whole.
TEST_F(JpegScanTest, NewStartInsideScanDataEndsTheFirstImage) {
    Bytes older = MakeSyntheticJpeg(40000, 5);
    Bytes newer = LoadFixture("noise-160x120.jpg");
    struct {
        const char* szName;
        uint64_t nOlder;
        uint64_t nNewer; // sector where the newer one overwrote the older
        bool bFFBefore;  // the older one's byte before it is an FF (else anything but)
    } cases[] = {
        {"within one chunk", 4, 24, false},
        {"cut at the first sector of the next chunk", 1000, 1024, false},
        {"right after an FF of the older one's scan data", 4, 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        uint64_t nNewerSector = c.nNewer;
        while (older[(nNewerSector - c.nOlder) * kSector - 1] == 0xFF)
            ++nNewerSector;
        auto dev = DiskWith(3 * kChunk, {{c.nOlder * kSector, older}, {nNewerSector * kSector, newer}});
        if (c.bFFBefore)
            dev.Data()[nNewerSector * kSector - 1] = 0xFF;
        auto rec = Scan(dev);
        EXPECT_EQ(rec.Ending(), "finished");
        EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{c.nOlder * kSector, (nNewerSector - c.nOlder) * kSector},
                                                  {nNewerSector * kSector, newer.size()}}));
    }
}

TEST_F(JpegScanTest, LargeSectorsMakeLargeChunks) {
    constexpr uint64_t kBig = 2048;
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    // One image at a 2048-byte sector start, one at a 512-byte boundary inside a sector.
    auto dev = DiskWith(11 * 1024 * 1024, {{1500 * kBig, jpeg}, {1600 * kBig + 512, jpeg}}, kBig);
    std::vector<uint64_t> reads;
    std::mutex readsMutex; // the photo's check reads beside the scan
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t n) {
        std::lock_guard<std::mutex> lock(readsMutex);
        reads.push_back(n);
    });
    auto rec = Scan(dev);
    EXPECT_EQ(rec.Ending(), "finished");
    // The first sector is read once to look for a file system, then the disk in chunks of 2 MiB,
    // four to a request, the last request shorter; the photo's check takes its bytes from the
    // chunks the scan read.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<uint64_t>{kBig, 3 * 1024 * 1024, 8 * 1024 * 1024}));
    EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{1500 * kBig, jpeg.size()}}));
}

// The checks take a photo's bytes from the chunks the scan has just read: the card is read
// once, photos across chunk and request boundaries included. With too little memory to hold a
// chunk, every photo is still found and checked, from the disk.
TEST_F(JpegScanTest, PhotosAreReadFromTheDiskOnceWhenTheirChunksAreHeld) {
    const Bytes jpeg = LoadFixture("photo-400x300.jpg");
    constexpr uint64_t kDisk = 5 * 1024 * 1024;
    std::vector<std::pair<uint64_t, Bytes>> images;
    for (uint64_t nAt = 3 * kSector; nAt + jpeg.size() < kDisk; nAt += 300 * 1024 + 7 * kSector)
        images.push_back({nAt, jpeg});
    images.push_back({4 * kChunk - 20 * kSector, jpeg}); // across the first four-chunk request
    std::sort(images.begin(), images.end());
    std::vector<FOUND> expected;
    for (const auto& [nAt, image] : images)
        expected.push_back({nAt, image.size()});
    const uint64_t nPhotoBytes = images.size() * jpeg.size();
    struct {
        size_t nMemory;
        bool bOnce;
    } cases[] = {{ScanParams{}.nCheckMemoryBytes, true}, {1u << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nMemory);
        auto dev = DiskWith(kDisk, images);
        std::mutex readsMutex; // the checks read beside the scan
        uint64_t nRead = 0;
        dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t n) {
            std::lock_guard<std::mutex> lock(readsMutex);
            nRead += n;
        });
        ScanParams params;
        params.nCheckMemoryBytes = c.nMemory;
        CScanRecorder rec;
        ASSERT_EQ(ScanThreadProc(params, dev, rec, rec.Control()), 0);
        EXPECT_EQ(rec.Ending(), "finished");
        EXPECT_EQ(Finds(rec), expected);
        for (const auto& f : rec.m_found)
            EXPECT_EQ(f.eStatus, FIND_COMPLETE) << f.nStart;
        // Besides the disk itself, the look for a file system reads its first sector.
        if (c.bOnce)
            EXPECT_EQ(nRead, kDisk + kSector);
        else
            EXPECT_GE(nRead, kDisk + nPhotoBytes);
    }
}

// The store holds the latest chunks up to its size, dropping the oldest first; a chunk larger
// than the whole store is not kept; a copy reaches as far as the chunk holding its start; the
// chunks nothing will ask for any more can be let go of.
TEST(ChunkStoreTest, HoldsTheLatestChunksWithinItsSize) {
    auto Chunk = [](size_t nBytes, uint8_t byFill) {
        auto p = std::make_shared<AlignedBuffer>(nBytes);
        std::fill(p->data(), p->data() + nBytes, byFill);
        return p;
    };
    CChunkStore store(3 * 4096);
    store.Put(0, 4096, Chunk(4096, 1));
    store.Put(4096, 4096, Chunk(4096, 2));
    store.Put(8192, 1000, Chunk(4096, 3));          // only its first 1000 bytes were read
    store.Put(12288, 4096, Chunk(4096, 4));         // the first chunk goes
    store.Put(65536, 4 * 4096, Chunk(4 * 4096, 5)); // larger than the store: not kept
    struct {
        uint64_t nOffset;
        size_t nWant;
        size_t nCopied;
        uint8_t byFirst;
    } cases[] = {
        {100, 10, 0, 0},                                    // dropped
        {4096 + 4000, 500, 96, 2},                          // up to its chunk's end only
        {8192 + 999, 10, 1, 3},    {8192 + 1000, 10, 0, 0}, // past what was read
        {12288, 4096, 4096, 4},    {65536, 10, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nOffset);
        std::vector<uint8_t> out(c.nWant, 0);
        EXPECT_EQ(store.Copy(c.nOffset, out.data(), c.nWant), c.nCopied);
        EXPECT_EQ(out[0], c.byFirst);
    }
    // Chunks that end before an offset go; the one holding it stays.
    store.DropBefore(12288 + 1);
    uint8_t by = 0;
    EXPECT_EQ(store.Copy(4096, &by, 1), 0u);
    EXPECT_EQ(store.Copy(8192, &by, 1), 0u);
    EXPECT_EQ(store.Copy(12288, &by, 1), 1u);
}

// What the store holds is taken from the checks' budget and given back, oldest first, when a
// decode needs it: a decode never waits for the store, and the store keeps nothing a decode holds.
TEST(ChunkStoreTest, GivesItsMemoryBackToADecodeThatNeedsIt) {
    CJpegMemoryBudget budget(4 * 4096);
    CChunkStore store(3 * 4096);
    budget.SetReclaim([&](size_t nBytes) { return store.Reclaim(nBytes); });
    store.UseBudget(&budget);
    for (uint64_t i = 0; i < 3; ++i)
        store.Put(i * 4096, 4096, std::make_shared<AlignedBuffer>(4096));
    ASSERT_TRUE(budget.Take(3 * 4096)); // two of the chunks must go
    uint8_t by = 0;
    EXPECT_EQ(store.Copy(0, &by, 1), 0u);
    EXPECT_EQ(store.Copy(4096, &by, 1), 0u);
    EXPECT_EQ(store.Copy(2 * 4096, &by, 1), 1u);
    store.Put(3 * 4096, 4096, std::make_shared<AlignedBuffer>(4096)); // takes the place of the last
    EXPECT_EQ(store.Copy(2 * 4096, &by, 1), 0u);
    EXPECT_EQ(store.Copy(3 * 4096, &by, 1), 1u);
    budget.Give(3 * 4096);
    store.UseBudget(nullptr); // lets go of all it holds
    EXPECT_EQ(store.Copy(3 * 4096, &by, 1), 0u);
    EXPECT_TRUE(budget.TryTake(4 * 4096));
}

// Every whole sector is scanned, also those after the last full chunk and on a disk smaller
// than one chunk.
TEST_F(JpegScanTest, SectorsAfterTheLastFullChunkAreScanned) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg"); // 6 sectors
    struct {
        uint64_t nDisk;
        uint64_t nImage;
    } cases[] = {
        {kChunk + 7 * kSector, kChunk + kSector},
        {2 * kChunk + 6 * kSector + 100, 2 * kChunk},
        {100 * 1024, 50 * 1024},
        {6 * kSector, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nDisk);
        auto dev = DiskWith(c.nDisk, {{c.nImage, jpeg}});
        auto rec = Scan(dev);
        EXPECT_EQ(rec.Ending(), "finished");
        EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{c.nImage, jpeg.size()}}));
    }
}

TEST_F(JpegScanTest, NumberingRestartsWithEveryScan) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    auto dev = DiskWith(kChunk, {{0, jpeg}, {64 * kSector, jpeg}});
    for (int nScan = 0; nScan < 2; ++nScan) {
        auto rec = Scan(dev);
        ASSERT_EQ(rec.m_found.size(), 2u);
        EXPECT_EQ(rec.m_found[0].szName, "IMG_0.JPG");
        EXPECT_EQ(rec.m_found[1].szName, "IMG_1.JPG");
    }
}

// One image per chunk; the scan publishes its share before each chunk.
TEST_F(JpegScanTest, PercentBeforeEachChunk) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    auto dev = DiskWith(4 * kChunk, {{0, jpeg}, {kChunk, jpeg}, {2 * kChunk, jpeg}, {3 * kChunk, jpeg}});
    auto rec = Scan(dev);
    EXPECT_EQ(rec.m_percents, (std::vector<int>{0, 25, 50, 75}));
}

// A stop request raised while chunk 1 is searched takes effect before chunk 2; a chunk that
// cannot be read ends the scan the same way. Either way the finds so far stand.
TEST_F(JpegScanTest, StopRequestAndReadErrorAbortKeepingTheFinds) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    std::vector<std::pair<uint64_t, Bytes>> images = {
        {0, jpeg}, {kChunk, jpeg}, {2 * kChunk, jpeg}, {3 * kChunk, jpeg}};
    {
        auto dev = DiskWith(4 * kChunk, images);
        auto rec = Scan(dev, [](size_t nFound, CRunControl& control) {
            if (nFound == 2)
                control.RequestStop();
        });
        EXPECT_EQ(rec.Ending(), "aborted");
        EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{0, jpeg.size()}, {kChunk, jpeg.size()}}));
    }
    {
        auto dev = DiskWith(4 * kChunk, images);
        dev.AddBadSectors(2 * 1024 + 700, 1, MemoryBlockDevice::FailRead);
        auto rec = Scan(dev);
        EXPECT_EQ(rec.Ending(), "aborted");
        EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{0, jpeg.size()}, {kChunk, jpeg.size()}}));
    }
}

// Offsets past 4 GiB keep all 64 bits, on a real (sparse) image file.
TEST_F(JpegScanTest, FindsBeyondFourGiBOnASparseImage) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    const uint64_t nAt = (4ull << 30) + 3 * kSector;
    ASSERT_TRUE(MakeSparseFile(strImage, (4ull << 30) + kChunk));
    Bytes jpeg = LoadFixture("photo-400x300.jpg");
    int fd = ::open(strImage.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, jpeg.data(), jpeg.size(), static_cast<off_t>(nAt)),
              static_cast<ssize_t>(jpeg.size()));
    ::close(fd);
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    auto rec = Scan(*dev);
    EXPECT_EQ(rec.Ending(), "finished");
    EXPECT_EQ(Finds(rec), (std::vector<FOUND>{{nAt, jpeg.size()}}));
}

} // namespace
