// The scan over every kind of find: sizes from each format's structure, checks, deep scan.
#include "device/PosixBlockDevice.h"
#include "recover/CopyEngine.h"
#include "recover/FormatParse.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/FormatSamples.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

class CSilentAsker : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return false; }
    void Tell(const ASK_MESSAGE& m) override { m_told.push_back(m.strText); }
    std::vector<std::string> m_told;
};

CScanRecorder Scan(BlockDevice& dev, FindTypeSet nTypes, bool bDeep,
                   const std::string& strDevice = "/dev/test", bool bKeepDamaged = false) {
    ScanParams params;
    params.szDevice = strDevice;
    params.nTypes = nTypes;
    params.bDeep = bDeep;
    params.bKeepDamaged = bKeepDamaged;
    CScanRecorder rec;
    ScanThreadProc(params, dev, rec, rec.Control());
    return rec;
}

void AppendBe32(Bytes& v, uint32_t n) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
}

// A PNG of an IHDR, the given data chunks and IEND, every CRC right.
Bytes MakePngOf(const std::vector<Bytes>& idats) {
    Bytes v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto Chunk = [&](const char* szType, const Bytes& data) {
        AppendBe32(v, static_cast<uint32_t>(data.size()));
        Bytes typed(szType, szType + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        v.insert(v.end(), typed.begin(), typed.end());
        AppendBe32(v, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Chunk("IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 2, 0, 0, 0});
    for (const Bytes& idat : idats)
        Chunk("IDAT", idat);
    Chunk("IEND", {});
    return v;
}
// The same with nIdat data chunks of 100 bytes each.
Bytes MakePng(int nIdat) {
    std::vector<Bytes> idats;
    for (int i = 0; i < nIdat; ++i)
        idats.push_back(Bytes(100, static_cast<uint8_t>(i + 1)));
    return MakePngOf(idats);
}
constexpr size_t kPngDataAt = 8 + 25 + 8; // the first IDAT's data, after signature and IHDR

// An ISO media file: 'ftyp', an index ('moov') when bIndexed, and an 'mdat' box of nMdat bytes
// whose contents are left to the caller; the bytes of the box header only.
Bytes MakeVideoHead(uint32_t nMdat, bool bIndexed) {
    Bytes v;
    AppendBe32(v, 24);
    const char ftyp[] = "ftypisom\0\0\0\0isommp41";
    v.insert(v.end(), ftyp, ftyp + 20);
    if (bIndexed) {
        AppendBe32(v, 16);
        v.insert(v.end(), {'m', 'o', 'o', 'v', 0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    }
    AppendBe32(v, nMdat);
    v.insert(v.end(), {'m', 'd', 'a', 't'});
    return v;
}

// The bytes a find's copy writes, through the copy engine as the recovery writes them.
Bytes CopiedBytes(BlockDevice& dev, const FoundImage& f) {
    CTempDir dir;
    const std::string strPath = dir.File("find");
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    CRunControl control;
    EXPECT_EQ(CopyFoundImage(f, fd, dev, control), 0) << f.szName;
    ::close(fd);
    std::ifstream in(strPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct FIND {
    FIND_TYPE eType;
    uint64_t nStart;
    uint64_t nSize;
    FIND_STATUS eStatus;
    bool operator==(const FIND& o) const {
        return eType == o.eType && nStart == o.nStart && nSize == o.nSize && eStatus == o.eStatus;
    }
};
std::ostream& operator<<(std::ostream& os, const FIND& f) {
    return os << "{" << FindTypeName(f.eType) << " at " << f.nStart << ", " << f.nSize << " bytes, "
              << FindStatusName(f.eStatus) << "}";
}
std::vector<FIND> Finds(const CScanRecorder& rec) {
    std::vector<FIND> v;
    for (const auto& f : rec.m_found)
        v.push_back({f.eType, f.nStart, f.Size(), f.eStatus});
    return v;
}

// Every kind the tools make, written onto a FAT32 card with 512-byte clusters as a camera
// would, comes back from a scan for all kinds byte for byte, under its name there, complete.
TEST(FormatScan, EveryKindComesBackIdenticalFromAFatCard) {
    CTempDir dir;
    std::vector<FORMAT_SAMPLE> samples;
    std::string strWhyNot = MakeFormatSamples(dir.Path(), samples);
    for (const char* szTool : {"mkfs.fat", "mcopy", "sha256sum"})
        if (strWhyNot.empty() && RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            strWhyNot = std::string(szTool) + " is not installed (dosfstools, mtools, coreutils)";
    if (!strWhyNot.empty())
        GTEST_SKIP() << strWhyNot;
    samples.insert(samples.begin(), {FIND_JPEG, FixturePath("photo-400x300.jpg")});
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 64ull << 20));
    ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "32", "-s", "1", "-n", "CARD", strImage}), 0);
    std::vector<std::string> copy = {"mcopy", "-i", strImage};
    for (const auto& s : samples)
        copy.push_back(s.strPath);
    copy.push_back("::/");
    ASSERT_EQ(RunCommand(copy), 0);

    int nErr = 0;
    auto dev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    auto rec = Scan(*dev, kFindAllTypes, false, strImage);
    EXPECT_EQ(rec.Ending(), "finished");
    EXPECT_EQ(rec.m_nChecks, rec.m_found.size());
    ASSERT_EQ(rec.m_found.size(), samples.size());
    std::string strOut = dir.File("out");
    fs::create_directory(strOut);
    std::unique_ptr<BlockDevice> pSource;
    CSilentAsker asker;
    for (size_t i = 0; i < samples.size(); ++i) {
        const FoundImage& f = rec.m_found[i];
        SCOPED_TRACE(samples[i].strPath);
        EXPECT_EQ(f.eType, samples[i].eType) << FindTypeName(f.eType);
        // Every kind is listed in the card's directory and keeps its name from there.
        EXPECT_EQ(f.eNameSource, NAME_FILE_SYSTEM);
        EXPECT_EQ(f.szName, fs::path(samples[i].strPath).filename().string());
        EXPECT_EQ(FindStatusText(f.eStatus, f.nDamagedFrom), "complete");
        CRunControl copyRun;
        ASSERT_EQ(SaveFoundImage(f, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr), SAVE_DONE);
        EXPECT_EQ(Sha256Of(RecoveredPhotoPath(strOut, f)), Sha256Of(samples[i].strPath));
    }
}

// Files of every kind the directory lists keep their names, live or deleted. A deleted short
// name has lost its first letter: it is filled in where the folder's other files of that name
// and extension show it, and stays '_' where nothing does.
TEST(FormatScan, ListedFilesOfEveryKindKeepTheirNamesLiveOrDeleted) {
    CTempDir dir;
    std::vector<FORMAT_SAMPLE> samples;
    std::string strWhyNot = MakeFormatSamples(dir.Path(), samples);
    for (const char* szTool : {"mkfs.fat", "mcopy", "mdel", "sha256sum"})
        if (strWhyNot.empty() && RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            strWhyNot = std::string(szTool) + " is not installed (dosfstools, mtools, coreutils)";
    if (!strWhyNot.empty())
        GTEST_SKIP() << strWhyNot;
    auto SampleOf = [&](FIND_TYPE e) {
        for (const auto& sample : samples)
            if (sample.eType == e)
                return sample.strPath;
        return std::string();
    };
    struct FILE_ON_CARD {
        std::string strLocal;
        const char* szOnCard;
        bool bDeleted;
        const char* szRecovered;
    };
    const std::string strPhoto = FixturePath("photo-400x300.jpg");
    const std::string strOther = FixturePath("noise-160x120.jpg");
    const std::vector<FILE_ON_CARD> files = {
        {strPhoto, "IMG_0093.JPG", false, "IMG_0093.JPG"},
        {strOther, "IMG_0094.JPG", true, "IMG_0094.JPG"}, // the folder's IMG_ files tell the I
        {FixturePath("progressive-120x90.jpg"), "IMG_0095.JPG", false, "IMG_0095.JPG"},
        {SampleOf(FIND_PNG), "IMG_0096.PNG", true, "_MG_0096.PNG"}, // no other PNG: unknown
        {SampleOf(FIND_MP4), "MVI_0097.MP4", false, "MVI_0097.MP4"},
        {SampleOf(FIND_MOV), "MVI_0098.MOV", true, "_VI_0098.MOV"},
        {SampleOf(FIND_HEIC), "Holiday photo.heic", true, "Holiday photo.heic"}, // its long name
        {SampleOf(FIND_TIFF), "Scan.tif", false, "Scan.tif"},
    };
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 64ull << 20));
    ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "32", "-s", "1", "-n", "CARD", strImage}), 0);
    ASSERT_EQ(RunCommand({"mmd", "-i", strImage, "::/DCIM"}), 0);
    std::vector<std::string> del = {"mdel", "-i", strImage};
    for (const auto& f : files) {
        ASSERT_EQ(RunCommand({"mcopy", "-i", strImage, f.strLocal, std::string("::/DCIM/") + f.szOnCard}), 0);
        if (f.bDeleted)
            del.push_back(std::string("::/DCIM/") + f.szOnCard);
    }
    ASSERT_EQ(RunCommand(del), 0);

    int nErr = 0;
    auto dev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    auto rec = Scan(*dev, kFindAllTypes, false, strImage);
    EXPECT_EQ(rec.Ending(), "finished");
    ASSERT_EQ(rec.m_found.size(), files.size());
    std::string strOut = dir.File("out");
    fs::create_directory(strOut);
    std::unique_ptr<BlockDevice> pSource;
    CSilentAsker asker;
    for (const auto& f : files) {
        SCOPED_TRACE(f.szOnCard);
        auto it = std::find_if(rec.m_found.begin(), rec.m_found.end(),
                               [&](const FoundImage& image) { return image.szName == f.szRecovered; });
        ASSERT_NE(it, rec.m_found.end());
        EXPECT_EQ(it->eNameSource, NAME_FILE_SYSTEM);
        EXPECT_EQ(it->szOriginalPath, std::string("/DCIM/") + f.szRecovered);
        EXPECT_EQ(FindStatusText(it->eStatus, it->nDamagedFrom), "complete");
        CRunControl copyRun;
        ASSERT_EQ(SaveFoundImage(*it, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr), SAVE_DONE);
        EXPECT_EQ(Sha256Of(RecoveredPhotoPath(strOut, *it)), Sha256Of(f.strLocal));
    }
}

// A photo cut short by the next one is kept, marked damaged near the cut; the next is whole.
TEST(FormatScan, JpegCutShortIsDamagedFromWhereItsDataEnds) {
    Bytes photo = LoadFixture("photo-400x300.jpg");
    const size_t nCut = photo.size() / 2;
    MemoryBlockDevice dev(1 << 20, 512);
    Place(dev.Data(), 0, Bytes(photo.begin(), photo.begin() + nCut));
    const uint64_t nSecond = (nCut + 511) / 512 * 512;
    Place(dev.Data(), nSecond, photo);
    for (FindTypeSet nTypes : {kFindJpegOnly, kFindAllTypes}) {
        auto rec = Scan(dev, nTypes, false);
        ASSERT_EQ(rec.m_found.size(), 2u);
        const FoundImage& cut = rec.m_found[0];
        EXPECT_EQ(cut.eStatus, FIND_DAMAGED);
        EXPECT_GE(cut.nDamagedFrom + 16, nCut);
        EXPECT_LE(cut.nDamagedFrom, cut.Size());
        EXPECT_EQ(FindStatusText(cut.eStatus, cut.nDamagedFrom),
                  "damaged from byte " + std::to_string(cut.nDamagedFrom));
        EXPECT_EQ(rec.m_found[1].nStart, nSecond);
        EXPECT_EQ(rec.m_found[1].Size(), photo.size());
        EXPECT_EQ(rec.m_found[1].eStatus, FIND_COMPLETE);
    }
}

// A thumbnail is part of its photo, in every mode; files at odd offsets need the deep scan.
TEST(FormatScan, DeepScanFindsOddOffsetsAndThumbnailsStayInside) {
    Bytes exif = WithExifThumbnail(LoadFixture("photo-400x300.jpg"), LoadFixture("progressive-120x90.jpg"));
    Bytes png = MakePng(3);
    const uint64_t nExifAt = 1000, nPngAt = 1000 + exif.size() + 3;
    MemoryBlockDevice dev(1 << 20, 512);
    Place(dev.Data(), nExifAt, exif);
    Place(dev.Data(), nPngAt, png);
    // At a sector start the photo is one find in every mode.
    MemoryBlockDevice aligned(1 << 20, 512);
    Place(aligned.Data(), 512, exif);
    for (bool bDeep : {false, true}) {
        auto rec = Scan(aligned, kFindAllTypes, bDeep);
        ASSERT_EQ(rec.m_found.size(), 1u) << bDeep;
        EXPECT_EQ(rec.m_found[0].Size(), exif.size());
        EXPECT_EQ(rec.m_found[0].eStatus, FIND_COMPLETE);
    }
    EXPECT_TRUE(Scan(dev, kFindAllTypes, false).m_found.empty());
    auto rec = Scan(dev, kFindAllTypes, true);
    ASSERT_EQ(rec.m_found.size(), 2u);
    EXPECT_EQ(rec.m_found[0].nStart, nExifAt);
    EXPECT_EQ(rec.m_found[0].Size(), exif.size());
    EXPECT_EQ(rec.m_found[1].nStart, nPngAt);
    EXPECT_EQ(rec.m_found[1].Size(), png.size());
    EXPECT_EQ(rec.m_found[1].szName, "IMG_1.PNG");
    // Only the kinds asked for are reported.
    auto jpegOnly = Scan(dev, kFindJpegOnly, true);
    ASSERT_EQ(jpegOnly.m_found.size(), 1u);
    EXPECT_EQ(jpegOnly.m_found[0].nStart, nExifAt);
}

// Damage the structure shows: a PNG chunk whose CRC is wrong, a video the disk cuts off.
TEST(FormatScan, StructuralDamageIsMarkedWhereItStarts) {
    Bytes png = MakePng(3);
    const size_t nSecondIdat = 8 + 25 + 112; // signature, IHDR, first IDAT
    png[nSecondIdat + 8 + 50] ^= 0x40;
    Bytes video;
    AppendBe32(video, 24);
    const uint8_t ftyp[] = {'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,
                            0,   0,   'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    video.insert(video.end(), std::begin(ftyp), std::end(ftyp));
    AppendBe32(video, 16);
    video.insert(video.end(), {'m', 'o', 'o', 'v', 0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    const size_t nMdat = video.size();
    AppendBe32(video, 1 << 20);
    video.insert(video.end(), {'m', 'd', 'a', 't'});
    const uint64_t nDisk = 512 * 1024, nVideoAt = nDisk - 8192;
    MemoryBlockDevice dev(nDisk, 512);
    Place(dev.Data(), 0, png);
    Place(dev.Data(), nVideoAt, video);
    auto rec = Scan(dev, kFindAllTypes, false);
    ASSERT_EQ(rec.m_found.size(), 2u);
    EXPECT_EQ(rec.m_found[0].Size(), png.size());
    EXPECT_EQ(FindStatusText(rec.m_found[0].eStatus, rec.m_found[0].nDamagedFrom),
              "damaged from byte " + std::to_string(nSecondIdat));
    EXPECT_EQ(rec.m_found[1].eType, FIND_MP4);
    EXPECT_EQ(rec.m_found[1].nEnd, nDisk);
    EXPECT_EQ(rec.m_found[1].eStatus, FIND_DAMAGED);
    EXPECT_EQ(rec.m_found[1].nDamagedFrom, nDisk - nVideoAt);
    EXPECT_GT(rec.m_found[1].nDamagedFrom, nMdat);
}

TEST(FormatScan, TypeListsOfTheCommandLine) {
    struct CASE {
        const char* szList;
        bool bOk;
        FindTypeSet nSet;
    };
    const CASE cases[] = {
        {"jpeg", true, kFindJpegOnly},
        {"PNG, mp4", true, FindTypeBit(FIND_PNG) | FindTypeBit(FIND_MP4)},
        {"jpg,tiff", true, kFindJpegOnly | FindTypeBit(FIND_TIFF)},
        {"all", true, kFindAllTypes},
        {"jpeg,bmp", false, 0},
        {"", false, 0},
    };
    for (const CASE& c : cases) {
        FindTypeSet nSet = 0;
        std::string strBad;
        EXPECT_EQ(ParseFindTypeList(c.szList, nSet, strBad), c.bOk) << c.szList;
        if (c.bOk) {
            EXPECT_EQ(nSet, c.nSet) << c.szList;
        }
    }
}

// A find whose bytes cover a whole photo: the photo is found inside it unless the outer find
// checks whole, and then an outer find that does not is cut where the photo begins.
TEST(FormatScan, FindsInsideAFindAreSettledByWhichChecksWhole) {
    const Bytes photo = WithExifTaken(LoadFixture("photo-400x300.jpg"), "2023:01:02 03:04:05", "Cam", true);
    const uint64_t nPhotoAt = 4096;
    const uint32_t nMdat = 3147375 - 24; // the fragmented video of a camera card, carved as one block
    Bytes video = MakeVideoHead(nMdat, false);
    Bytes indexed = MakeVideoHead(200000, true);
    Bytes idat(100000, 0x5A);
    std::copy(photo.begin(), photo.end(), idat.begin() + (nPhotoAt - kPngDataAt));
    Bytes png = MakePngOf({idat});
    Bytes badPng = png;
    badPng[kPngDataAt + 50] ^= 0x01; // the data chunk's CRC fails
    const uint64_t nPng = png.size(), nIndexed = indexed.size() - 8 + 200000;
    struct {
        const char* szName;
        Bytes outer;
        std::vector<FIND> expected;
    } cases[] = {
        {"video without its index over the photo",
         video,
         {{FIND_MP4, 0, nPhotoAt, FIND_DAMAGED}, {FIND_JPEG, nPhotoAt, photo.size(), FIND_COMPLETE}}},
        {"PNG whose data fails its CRC over the photo",
         badPng,
         {{FIND_PNG, 0, nPhotoAt, FIND_DAMAGED}, {FIND_JPEG, nPhotoAt, photo.size(), FIND_COMPLETE}}},
        {"PNG that checks whole, the photo's bytes in its data", png, {{FIND_PNG, 0, nPng, FIND_COMPLETE}}},
        {"whole video, the photo's bytes in its data", indexed, {{FIND_MP4, 0, nIndexed, FIND_COMPLETE}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        MemoryBlockDevice dev(8 << 20, 512);
        Place(dev.Data(), 0, c.outer);
        Place(dev.Data(), nPhotoAt, photo); // a video's data or the PNG's own bytes there

        for (bool bDeep : {false, true}) {
            auto rec = Scan(dev, kFindAllTypes, bDeep);
            EXPECT_EQ(rec.Ending(), "finished");
            EXPECT_EQ(rec.m_nChecks, rec.m_found.size());
            EXPECT_EQ(Finds(rec), c.expected) << (bDeep ? "deep" : "sector starts");
            for (const auto& f : rec.m_found)
                if (f.eType == FIND_JPEG) {
                    EXPECT_TRUE(CopiedBytes(dev, f) == photo);
                }
        }
    }
}

// A photo whose scan data runs on to the end of the disk has no end and is no find; a file in
// its bytes is one all the same, also where a deep scan must check both first.
TEST(FormatScan, PhotoWithNoEndIsNoFindButWhatLiesInItIs) {
    Bytes head = MakeSyntheticJpeg(0);
    head.resize(head.size() - 2); // no FF D9: scan data to the end
    Bytes png;
    for (int n = 1; png.empty() || std::count(png.begin(), png.end(), 0xFF) != 0; ++n)
        png = MakePng(n); // one the walk reads as scan data throughout
    for (bool bDeep : {false, true}) {
        SCOPED_TRACE(bDeep ? "deep, odd offsets" : "sector starts");
        const uint64_t nHeadAt = bDeep ? 1001 : 512, nPngAt = bDeep ? 4097 : 4096;
        MemoryBlockDevice dev(1 << 20, 512);
        std::fill(dev.Data().begin(), dev.Data().end(), 0x11);
        Place(dev.Data(), nHeadAt, head);
        Place(dev.Data(), nPngAt, png);
        auto rec = Scan(dev, kFindAllTypes, bDeep);
        EXPECT_EQ(rec.Ending(), "finished");
        EXPECT_EQ(Finds(rec), (std::vector<FIND>{{FIND_PNG, nPngAt, png.size(), FIND_COMPLETE}}));
    }
}

// A deep scan finds files at any byte and writes them byte for byte. Finds there that fail
// their check (a photo cut short, a PNG cut off) are kept only when asked; a TIFF header in a
// photo's Exif data is never a find of its own, nor its thumbnail.
TEST(FormatScan, DeepFindsAtOddOffsetsAreWrittenWholeAndCheckedOnesKept) {
    const Bytes photo = LoadFixture("photo-400x300.jpg");
    const Bytes commented = WithCommentFirst(photo, "edited");
    const Bytes bare = WithoutApp0(LoadFixture("noise-160x120.jpg"));
    Bytes exif = WithExifThumbnail(WithExifTaken(photo, "2023:01:02 03:04:05", "Cam", false),
                                   LoadFixture("progressive-120x90.jpg"));
    size_t nCut = exif.size() * 2 / 3;
    while (exif[nCut - 1] == 0xFF)
        --nCut;
    Bytes cutShort(exif.begin(), exif.begin() + nCut);
    cutShort.insert(cutShort.end(), {0xFF, 0xD9}); // its end overwritten by another file's
    const Bytes png = MakePng(3);
    const Bytes cutPng(png.begin(), png.begin() + kPngDataAt + 100 + 4); // no more chunks after its data
    const std::vector<std::pair<uint64_t, Bytes>> files = {
        {1001, commented}, {70001, bare}, {150003, cutShort}, {250007, png}, {300005, cutPng}};
    MemoryBlockDevice dev(1 << 20, 512);
    for (const auto& [nAt, bytes] : files)
        Place(dev.Data(), nAt, bytes);
    for (bool bKeep : {false, true}) {
        SCOPED_TRACE(bKeep ? "--keep-damaged" : "checked finds only");
        auto rec = Scan(dev, kFindAllTypes, true, "/dev/test", bKeep);
        EXPECT_EQ(rec.Ending(), "finished");
        EXPECT_EQ(rec.m_nChecks, rec.m_found.size());
        std::vector<FIND> expected = {{FIND_JPEG, 1001, commented.size(), FIND_COMPLETE},
                                      {FIND_JPEG, 70001, bare.size(), FIND_COMPLETE}};
        if (bKeep)
            expected.push_back({FIND_JPEG, 150003, cutShort.size(), FIND_DAMAGED});
        expected.push_back({FIND_PNG, 250007, png.size(), FIND_COMPLETE});
        if (bKeep)
            expected.push_back({FIND_PNG, 300005, cutPng.size(), FIND_DAMAGED});
        EXPECT_EQ(Finds(rec), expected);
        for (const auto& f : rec.m_found)
            for (const auto& [nAt, bytes] : files)
                if (f.nStart == nAt) {
                    EXPECT_TRUE(CopiedBytes(dev, f) == bytes) << f.szName;
                }
    }
}

// Random bytes hold chance matches of every signature at some byte (and here planted starts
// too: old-style FF D8 FF En, comment- and table-first starts, TIFF headers, all followed by
// noise); a deep scan makes no find of them.
TEST(FormatScan, DeepScanOfRandomDataFindsNothing) {
    MemoryBlockDevice dev(16 << 20, 512);
    std::mt19937 rng(2024);
    for (auto& by : dev.Data())
        by = static_cast<uint8_t>(rng());
    const Bytes starts[] = {{0xFF, 0xD8, 0xFF, 0xE0}, {0xFF, 0xD8, 0xFF, 0xE1}, {0xFF, 0xD8, 0xFF, 0xFE},
                            {0xFF, 0xD8, 0xFF, 0xDB}, {'I', 'I', '*', 0},       {'M', 'M', 0, '*'}};
    for (uint64_t nAt = 777; nAt + 16 < dev.Data().size(); nAt += 65536 + 3)
        Place(dev.Data(), nAt, starts[nAt % std::size(starts)]);
    auto rec = Scan(dev, kFindAllTypes, true);
    EXPECT_EQ(rec.Ending(), "finished");
    EXPECT_EQ(Finds(rec), std::vector<FIND>{});
}

} // namespace
