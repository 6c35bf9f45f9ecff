#include "recover/JpegWalk.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

namespace {

struct WALK_OUTCOME {
    WalkResult eResult;
    uint64_t nLength;
    bool operator==(const WALK_OUTCOME& o) const { return eResult == o.eResult && nLength == o.nLength; }
};

std::ostream& operator<<(std::ostream& os, const WALK_OUTCOME& o) {
    const char* szResult[] = {"WALK_END", "WALK_MORE", "WALK_BROKEN"};
    return os << szResult[o.eResult] << " length " << o.nLength;
}

// Walks the stream handed over in pieces that end at the given cut positions.
WALK_OUTCOME WalkInPieces(const Bytes& stream, const std::vector<size_t>& cuts) {
    JpegWalkState state;
    size_t nFrom = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t nTo : ends) {
        size_t nConsumed = 0;
        WalkResult e = WalkJpeg(state, stream.data() + nFrom, nTo - nFrom, nConsumed);
        if (e != WALK_MORE) {
            EXPECT_LE(nConsumed, nTo - nFrom);
            if (e == WALK_END) { // the piece's bytes up to the D9, which ends the image
                EXPECT_EQ(nFrom + nConsumed, state.nImageLength);
            }
            return {e, state.nImageLength};
        }
        EXPECT_EQ(nConsumed, nTo - nFrom);
        nFrom = nTo;
    }
    return {WALK_MORE, 0};
}

struct WALK_CASE {
    std::string strName;
    Bytes stream;
    WALK_OUTCOME expected;
};

std::vector<WALK_CASE> Cases() {
    std::vector<WALK_CASE> cases;
    Bytes trailer = {0x12, 0xFF, 0xD8, 0xFF, 0x00}; // whatever lies on the disk after the image
    for (const auto& strName : FixtureNames()) {
        Bytes jpeg = LoadFixture(strName);
        Bytes stream = jpeg;
        stream.insert(stream.end(), trailer.begin(), trailer.end());
        cases.push_back({strName, stream, {WALK_END, jpeg.size()}});
    }
    Bytes synth = MakeSyntheticJpeg(3000, 7, 200);
    cases.push_back({"restart markers and stuffed bytes", synth, {WALK_END, synth.size()}});

    Bytes main = LoadFixture("noise-160x120.jpg");
    Bytes exif = WithExifThumbnail(main, LoadFixture("progressive-120x90.jpg"));
    cases.push_back({"Exif thumbnail inside APP1", exif, {WALK_END, exif.size()}});

    // A segment length that lands on a byte that is not FF: usable up to the byte before it.
    Bytes badLength = main;
    badLength[5] += 3; // APP0 claims 3 more bytes than it has
    cases.push_back({"segment length off the next marker", badLength, {WALK_BROKEN, 2 + 2 + 16 + 3 - 1}});

    Bytes zeroLength = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xD9};
    cases.push_back({"segment length 0", zeroLength, {WALK_BROKEN, 3}});
    Bytes oneLength = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9};
    cases.push_back({"segment length 1", oneLength, {WALK_BROKEN, 4}});

    // A second image starting inside the first one's scan data ends the first before its FF.
    size_t nAt = 1500;
    while (synth[nAt - 1] == 0xFF)
        ++nAt;
    Bytes cut(synth.begin(), synth.begin() + nAt);
    size_t nSecond = cut.size();
    cut.insert(cut.end(), main.begin(), main.end());
    cases.push_back({"new SOI in scan data", cut, {WALK_BROKEN, nSecond}});

    // The same after an FF of the scan data: fill bytes, not a marker of their own.
    Bytes afterFill(synth.begin(), synth.begin() + nAt);
    afterFill.insert(afterFill.end(), {0xFF, 0xFF});
    afterFill.insert(afterFill.end(), main.begin(), main.end());
    cases.push_back({"new SOI after fill bytes in scan data", afterFill, {WALK_BROKEN, nSecond + 2}});

    Bytes noEnd(synth.begin(), synth.end() - 2);
    cases.push_back({"no end marker", noEnd, {WALK_MORE, 0}});
    return cases;
}

// The same outcome whatever the pieces: cut once at every position, and byte by byte. This
// covers a marker pair, a stuffed byte and both length bytes straddling a piece boundary.
TEST(JpegWalkTest, SameOutcomeWhereverThePiecesEnd) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.strName);
        EXPECT_EQ(WalkInPieces(c.stream, {}), c.expected);
        for (size_t nCut = 1; nCut < c.stream.size(); ++nCut) {
            WALK_OUTCOME o = WalkInPieces(c.stream, {nCut});
            if (!(o == c.expected)) {
                ADD_FAILURE() << "cut at " << nCut << ": " << o;
                break;
            }
        }
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.stream.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(WalkInPieces(c.stream, everyByte), c.expected) << "byte by byte";
    }
}

// A segment longer than several pieces is skipped without looking at its bytes: an embedded
// FF D9 in it does not end the image.
TEST(JpegWalkTest, SegmentSkipRunsOverSeveralPieces) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    Bytes padded = PaddedTo(jpeg, jpeg.size() + 60000);
    for (size_t i = 100; i + 1 < 60000; i += 1000) {
        padded[i] = 0xFF;
        padded[i + 1] = 0xD9;
    }
    std::vector<size_t> cuts;
    for (size_t n = 4096; n < padded.size(); n += 4096)
        cuts.push_back(n);
    EXPECT_EQ(WalkInPieces(padded, cuts), (WALK_OUTCOME{WALK_END, padded.size()}));
}

// Where the scan data begins: the FF of the first SOS marker.
size_t ScanAt(const Bytes& jpeg) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            return i;
    return 0;
}

// The header is read the same wherever the bytes in memory end and the rest comes from the disk
// (at an odd offset), and never past the bytes given: cut short, a header is not valid.
TEST(JpegWalkTest, HeadLeadsToTheScanWhereverTheBytesInMemoryEnd) {
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    Bytes exif = WithExifTaken(jpeg, "2024:05:06 07:08:09", "Cam", false);
    Bytes comment = WithCommentFirst(jpeg, "edited");
    Bytes bare = WithoutApp0(jpeg);
    Bytes zeroLength = comment;
    zeroLength[4] = zeroLength[5] = 0;
    struct {
        const char* szName;
        Bytes bytes;
        JPEG_HEAD expected;
    } cases[] = {
        {"APP0", jpeg, {true, ScanAt(jpeg)}},
        {"Exif", exif, {true, ScanAt(exif)}},
        {"comment first", comment, {true, ScanAt(comment)}},
        {"tables first", bare, {true, ScanAt(bare)}},
        {"segment length 0", zeroLength, {false, 0}},
        {"cut before its scan", Bytes(jpeg.begin(), jpeg.begin() + ScanAt(jpeg) + 3), {false, 0}},
        {"no start of image", Bytes(jpeg.begin() + 2, jpeg.end()), {false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const uint64_t nAt = 3 * 512 + 77;
        MemoryBlockDevice dev((nAt + c.bytes.size() + 511) / 512 * 512 + 512, 512);
        Place(dev.Data(), nAt, c.bytes);
        for (size_t nInMemory = 0; nInMemory <= c.bytes.size(); ++nInMemory) {
            CFindBytes bytes(c.bytes.data(), nInMemory, &dev, nAt, nAt + c.bytes.size());
            JPEG_HEAD head = ReadJpegHead(bytes);
            if (head.bValid != c.expected.bValid || head.nScanAt != c.expected.nScanAt) {
                ADD_FAILURE() << nInMemory << " bytes in memory: valid " << head.bValid << ", scan at "
                              << head.nScanAt;
                break;
            }
        }
    }
}

} // namespace
