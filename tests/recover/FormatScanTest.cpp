// The scan over every kind of find: sizes from each format's structure, checks, deep scan.
#include "device/PosixBlockDevice.h"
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

#include <filesystem>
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
                   const std::string& strDevice = "/dev/test") {
    ScanParams params;
    params.szDevice = strDevice;
    params.nTypes = nTypes;
    params.bDeep = bDeep;
    CScanRecorder rec;
    ScanThreadProc(params, dev, rec, rec.Control());
    return rec;
}

void AppendBe32(Bytes& v, uint32_t n) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
}

// A PNG of an IHDR, nIdat data chunks of 100 bytes each and IEND, every CRC right.
Bytes MakePng(int nIdat) {
    Bytes v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto Chunk = [&](const char* szType, const Bytes& data) {
        AppendBe32(v, static_cast<uint32_t>(data.size()));
        Bytes typed(szType, szType + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        v.insert(v.end(), typed.begin(), typed.end());
        AppendBe32(v, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Chunk("IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 2, 0, 0, 0});
    for (int i = 0; i < nIdat; ++i)
        Chunk("IDAT", Bytes(100, static_cast<uint8_t>(i + 1)));
    Chunk("IEND", {});
    return v;
}

// Every kind the tools make, written onto a FAT32 card with 512-byte clusters as a camera
// would, comes back from a scan for all kinds byte for byte, named by its kind, complete.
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
        // The JPEG is listed in the card's directory and keeps its name from there; the other
        // kinds are carved and named by their number in the scan.
        if (f.eType == FIND_JPEG) {
            EXPECT_EQ(f.eNameSource, NAME_FILE_SYSTEM);
            EXPECT_EQ(f.szName, fs::path(samples[i].strPath).filename().string());
        } else {
            EXPECT_EQ(f.eNameSource, NAME_NUMBERED);
            EXPECT_EQ(f.szName, "IMG_" + std::to_string(i) + "." + FindTypeExtension(samples[i].eType));
        }
        EXPECT_EQ(FindStatusText(f.eStatus, f.nDamagedFrom), "complete");
        CRunControl copyRun;
        ASSERT_EQ(SaveFoundImage(f, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr), SAVE_DONE);
        EXPECT_EQ(Sha256Of(RecoveredPhotoPath(strOut, f)), Sha256Of(samples[i].strPath));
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

} // namespace
