#include "recover/ExifName.h"
#include "recover/JpegEntropy.h"
#include "recover/JpegRejoin.h"
#include "recover/JpegScan.h"
#include "recover/PhotoNames.h"
#include "recover/RecoverStart.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::vector<FoundImage> Scan(MemoryBlockDevice& dev) {
    ScanParams params;
    params.szDevice = "card";
    CScanRecorder rec;
    ScanThreadProc(params, dev, rec, rec.Control());
    EXPECT_EQ(rec.Ending(), "finished");
    return rec.m_found;
}

Bytes Copied(MemoryBlockDevice& dev, const FoundImage& image) {
    CTempDir dir;
    std::string strPath = dir.File("out.jpg");
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CRunControl run;
    EXPECT_EQ(CopyFoundImage(image, fd, dev, run), 0);
    ::close(fd);
    std::ifstream in(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Carved photos are named from their Exif date taken and camera model, in either byte order,
// made safe and unique; without an Exif date they keep their number in the scan.
TEST(CarveNames, ExifDateAndModelElseNumber) {
    struct CASE {
        const char* szTaken;
        const char* szModel;
        bool bBigEndian;
        const char* szName;
        IMAGE_NAME_SOURCE eSource;
    };
    const CASE cases[] = {
        {"2024:05:17 14:03:22", "Canon EOS 80D", false, "2024-05-17_14-03-22_Canon EOS 80D.JPG", NAME_EXIF},
        {"2024:05:17 14:03:22", "Canon EOS 80D", true, "2024-05-17_14-03-22_Canon EOS 80D_2.JPG", NAME_EXIF},
        {"2023:01:02 03:04:05", "Foo/Bar: X*", true, "2023-01-02_03-04-05_Foo_Bar_ X_.JPG", NAME_EXIF},
        {"2023:01:02 03:04:06", "", false, "2023-01-02_03-04-06.JPG", NAME_EXIF},
        {"0000:00:00 00:00:00", "Nikon", false, "IMG_4.JPG", NAME_NUMBERED}, // no valid date
        {nullptr, nullptr, false, "IMG_5.JPG", NAME_NUMBERED},               // no Exif at all
    };
    Bytes photo = LoadFixture("photo-400x300.jpg");
    MemoryBlockDevice dev(2u << 20);
    uint64_t nAt = 0;
    for (const auto& c : cases) {
        Bytes image = c.szTaken ? WithExifTaken(photo, c.szTaken, c.szModel, c.bBigEndian) : photo;
        Place(dev.Data(), nAt, image);
        nAt += (image.size() + 4095) / 4096 * 4096;
    }
    std::vector<FoundImage> found = Scan(dev);
    ASSERT_EQ(found.size(), std::size(cases));
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(cases[i].szName);
        EXPECT_EQ(found[i].szName, cases[i].szName);
        EXPECT_EQ(found[i].eNameSource, cases[i].eSource);
        EXPECT_FALSE(found[i].bRejoined);
        int64_t nTaken = 0;
        if (cases[i].eSource == NAME_EXIF) {
            ASSERT_TRUE(ExifTakenToUnix(cases[i].szTaken, nTaken));
            EXPECT_TRUE(found[i].bHasModified);
            EXPECT_EQ(found[i].nModified, nTaken);
        } else {
            EXPECT_FALSE(found[i].bHasModified);
        }
    }
}

// Exif segments that lie about their sizes and offsets give no name and read nothing outside.
TEST(CarveNames, CorruptExifGivesNoName) {
    Bytes good = WithExifTaken(LoadFixture("photo-400x300.jpg"), "2024:05:17 14:03:22", "Cam", false);
    EXIF_NAMING naming;
    ASSERT_TRUE(ReadExifNaming(good.data(), good.size(), naming));
    // Cut anywhere before the end of the date: never a date.
    const std::string strTaken = "2024:05:17 14:03:22";
    size_t nDateEnd =
        std::search(good.begin(), good.end(), strTaken.begin(), strTaken.end()) - good.begin() + 19;
    ASSERT_LT(nDateEnd, good.size());
    for (size_t n = 0; n < nDateEnd; ++n)
        EXPECT_FALSE(ReadExifNaming(good.data(), n, naming)) << n;
    // The Exif IFD pointer (value of IFD0's second entry; the TIFF data starts at byte 12) aimed
    // back at IFD0, then far past the segment.
    const size_t nPointer = 12 + 8 + 2 + 12 + 8;
    ASSERT_EQ(good[nPointer], 8 + 2 + 24 + 4);
    for (uint8_t byAim : {uint8_t(8), uint8_t(0xF0)}) {
        Bytes bad = good;
        bad[nPointer] = byAim;
        bad[nPointer + 2] = byAim == 8 ? 0 : 0x7F;
        EXPECT_FALSE(ReadExifNaming(bad.data(), bad.size(), naming));
    }
}

TEST(CarveNames, UniqueSafeNames) {
    CPhotoNames names;
    EXPECT_EQ(names.Claim("IMG_1.JPG"), "IMG_1.JPG");
    EXPECT_EQ(names.Claim("img_1.jpg"), "img_1_2.jpg");
    EXPECT_EQ(names.Claim("IMG_1.JPG"), "IMG_1_3.JPG");
    EXPECT_EQ(names.Claim(" ..a/b\\c:d.JPG. "), "a_b_c_d.JPG");
    EXPECT_EQ(names.Claim(".."), "_");
    EXPECT_EQ(names.Claim(std::string(200, 'x') + ".JPG").size(), 120u);
}

// A photo whose clusters were written apart, with clusters of other files between them, is
// carved whole: the gap is passed over and the copy equals the photo byte for byte.
TEST(CarveRejoin, PhotoSplitByOtherClustersComesBackWhole) {
    struct CASE {
        const char* szGap;
        Bytes gap; // what lies in the clusters between the pieces
        size_t nFinds;
    };
    Bytes other = LoadFixture("noise-160x120.jpg");
    other.resize(3 * 4096, 0x55);
    const CASE cases[] = {
        {"text", Bytes(2 * 4096, 'x'), 1},
        {"another photo's start", other, 2},
    };
    Bytes photo = LoadFixture("photo-400x300.jpg");
    const size_t nFirst = 3 * 4096;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szGap);
        MemoryBlockDevice dev(1u << 20);
        Place(dev.Data(), 0, Bytes(photo.begin(), photo.begin() + nFirst));
        Place(dev.Data(), nFirst, c.gap);
        Place(dev.Data(), nFirst + c.gap.size(), Bytes(photo.begin() + nFirst, photo.end()));
        std::vector<FoundImage> found = Scan(dev);
        ASSERT_EQ(found.size(), c.nFinds);
        EXPECT_TRUE(found[0].bRejoined);
        // Its check decodes the pieces as joined.
        EXPECT_EQ(FindStatusText(found[0].eStatus, found[0].nDamagedFrom), "complete");
        EXPECT_EQ(found[0].Size(), photo.size());
        EXPECT_EQ(found[0].szName, "IMG_0.JPG");
        EXPECT_EQ(Copied(dev, found[0]), photo);
        EXPECT_TRUE(DecodeJpeg(photo.data(), photo.size()).bWhole);
    }
}

// A photo in four pieces, with between them what lies between a camera's files: a cluster of
// text, the middle of another photo's coded data (which decodes with the same tables until its
// DC values give it away) and another photo's start, and past the last gap a stretch of zeros
// before its last piece. It comes back whole in four pieces; the other photo stays a find of its
// own. No grid is known (no file system), so the pieces lie on 4 KiB steps.
TEST(CarveRejoin, PhotoInFourPiecesComesBackWhole) {
    const Bytes photo = LoadFixture("photo-400x300.jpg");
    const Bytes other = LoadFixture("noise-160x120.jpg");
    const size_t kCluster = 4096;
    const std::vector<Bytes> gaps = {
        Bytes(kCluster, 'x'),
        Bytes(other.begin() + 2 * kCluster, other.begin() + 3 * kCluster),
        other,
    };
    MemoryBlockDevice dev(1u << 20);
    uint64_t nAt = 0;
    std::vector<uint64_t> starts;
    const size_t nPiece = 3 * kCluster;
    for (size_t k = 0; k < 4; ++k) {
        const size_t nFrom = k * nPiece;
        const size_t nTo = k == 3 ? photo.size() : nFrom + nPiece;
        starts.push_back(nAt);
        Place(dev.Data(), nAt, Bytes(photo.begin() + nFrom, photo.begin() + nTo));
        nAt += nPiece;
        if (k < 3) {
            Place(dev.Data(), nAt, gaps[k]);
            nAt += (gaps[k].size() + kCluster - 1) / kCluster * kCluster;
        }
        if (k == 2)
            nAt += 2 * kCluster; // zeros
    }
    std::vector<FoundImage> found = Scan(dev);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[0].bRejoined);
    EXPECT_EQ(FindStatusText(found[0].eStatus, found[0].nDamagedFrom), "complete");
    ASSERT_EQ(found[0].extents.size(), 4u);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(found[0].extents[k].nOffset, starts[k]);
    EXPECT_EQ(Copied(dev, found[0]), photo);
    EXPECT_FALSE(found[1].bRejoined);
    EXPECT_EQ(Copied(dev, found[1]), other);
}

// The strict decoder follows a whole photo to its end marker after exactly its MCUs, and stops
// at a fault: a marker inside the coded data, another photo's data joined on. A photo cut short
// runs out of data, which is no fault: more may follow.
TEST(CarveRejoin, StrictDecoderEndsWhereThePhotoEndsOrItsDataBreaks) {
    const Bytes photo = LoadFixture("photo-400x300.jpg");
    const Bytes other = LoadFixture("noise-160x120.jpg");
    JPEG_FRAME frame;
    ASSERT_TRUE(ReadJpegFrame(photo.data(), photo.size(), frame));
    EXPECT_EQ(frame.Mcus(), 50u * 38u); // 400x300 in 8x8 MCUs (no subsampling)
    Bytes marker = photo;
    marker[photo.size() / 2] = 0xFF;
    marker[photo.size() / 2 + 1] = 0xC4;
    Bytes joined(photo.begin(), photo.begin() + 20000);
    joined.insert(joined.end(), other.begin() + 5000, other.end());
    struct CASE {
        const char* szCase;
        Bytes data;
        JPEG_STEP eLast;
    };
    const CASE cases[] = {
        {"whole", photo, STEP_END},
        {"a marker in the coded data", marker, STEP_BAD},
        {"another photo's data", joined, STEP_BAD},
        {"cut short", Bytes(photo.begin(), photo.begin() + 20000), STEP_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        JPEG_BYTES bytes{0, c.data.data(), c.data.size(), nullptr, 0};
        JPEG_ENTROPY_STATE s = JpegScanStart(frame);
        JPEG_MCU_DC dc;
        JPEG_STEP e;
        while ((e = DecodeJpegMcu(frame, bytes, s, dc)) == STEP_MCU) {
        }
        EXPECT_EQ(e, c.eLast);
        if (e == STEP_END) {
            EXPECT_EQ(s.nMcu, frame.Mcus());
            EXPECT_EQ(s.nPos + 2, photo.size());
        }
    }
}

// A photo cut short with nothing that continues it stays as carved, unmarked.
TEST(CarveRejoin, NoContinuationLeavesPhotoAsCarved) {
    Bytes photo = LoadFixture("photo-400x300.jpg");
    MemoryBlockDevice dev(256u << 10);
    Place(dev.Data(), 0, Bytes(photo.begin(), photo.begin() + 5 * 4096));
    Place(dev.Data(), 5 * 4096, {0xFF, 0xD9});
    std::vector<FoundImage> found = Scan(dev);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].bRejoined);
    EXPECT_EQ(found[0].eStatus, FIND_DAMAGED);
    EXPECT_TRUE(found[0].extents.empty());
    EXPECT_EQ(found[0].Size(), 5u * 4096 + 2);
}

// Looking for a continuation reads megabytes after the photo, so it is done only where one can
// help: a photo whose data breaks after usable headers. Without a frame header, nothing that
// follows can make the photo decode.
TEST(CarveRejoin, OnlyPhotosWithUsableHeadersLookForContinuation) {
    Bytes photo = LoadFixture("photo-400x300.jpg");
    const size_t nSof = 158; // the photo's FF C0
    ASSERT_EQ(photo[nSof + 1], 0xC0);
    struct CASE {
        const char* szCase;
        Bytes data;
        bool bReads;
    };
    Bytes cut(photo.begin(), photo.begin() + 5 * 4096);
    cut.insert(cut.end(), {0xFF, 0xD9});
    Bytes noFrame = photo;
    noFrame[nSof + 1] = 0xE5; // an application segment the decoder passes over
    const CASE cases[] = {{"data cut short", cut, true}, {"no frame header", noFrame, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        JPEG_DECODE decode = DecodeJpeg(c.data.data(), c.data.size());
        ASSERT_FALSE(decode.bWhole);
        size_t nReads = 0;
        DiskReader read = [&](uint64_t, size_t nBytes, std::vector<uint8_t>& out) {
            ++nReads;
            out.assign(nBytes, 0);
            return true;
        };
        CRunControl control;
        REJOIN_LIMITS limits;
        limits.nMaxGapBytes = limits.nMaxRestBytes = 64 << 10;
        EXPECT_TRUE(RejoinJpeg(0, c.data.data(), c.data.size(), decode, {}, read, control, limits).empty());
        EXPECT_EQ(nReads > 0, c.bReads);
    }
}

} // namespace
