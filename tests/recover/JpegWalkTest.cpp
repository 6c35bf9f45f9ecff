#include "recover/JpegWalk.h"
#include "tests/recover/JpegFixtures.h"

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

} // namespace
