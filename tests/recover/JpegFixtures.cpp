/*
 * Builds the JPEG byte streams that the recovery tests place on disks or decode, either loaded
 * from the fixture directory or made in memory. The functions that add a segment pass it through
 * one writer, then append the rest of the source image from after its FF D8. They expect an image
 * that starts with FF D8 and a length-carrying segment, and none of them parses further than that
 * first segment. Inputs stay unchanged, since each function returns a new buffer; only the disk
 * buffer is written in place.
 */
#include "tests/recover/JpegFixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

std::string FixturePath(const std::string& strName) {
    return std::string(VORNIK_RECOVER_DATA) + "/" + strName;
}

// JpegDecodeTest skips names containing "progressive" when it expects a single read, so a
// fixture's name must tell its coding.
std::vector<std::string> FixtureNames() {
    return {"noise-160x120.jpg", "progressive-120x90.jpg", "photo-400x300.jpg"};
}

Bytes LoadFixture(const std::string& strName) {
    std::ifstream in(FixturePath(strName), std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + strName);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The length field counts its own two bytes but not the marker, so 14 payload bytes give 00 10. It
// has 16 bits, which limits a payload to 65533 bytes.
static void Segment(Bytes& out, uint8_t byMarker, const Bytes& payload) {
    size_t nLength = payload.size() + 2;
    out.insert(out.end(), {0xFF, byMarker, uint8_t(nLength >> 8), uint8_t(nLength & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes MakeSyntheticJpeg(size_t nEntropy, uint32_t nSeed, size_t nRestartEvery) {
    Bytes out = {0xFF, 0xD8};
    Segment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    Bytes dqt(65, 1);
    dqt[0] = 0;
    Segment(out, 0xDB, dqt);
    Segment(out, 0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    // The scan header, which the walk passes over as scan data.
    Segment(out, 0xDA, {1, 1, 0, 0, 63, 0});
    std::mt19937 rng(nSeed);
    size_t nSinceRestart = 0;
    int nRestart = 0;
    for (size_t i = 0; i < nEntropy; ++i) {
        uint8_t by = static_cast<uint8_t>(rng());
        if (i % 97 == 0)
            by = 0xFF; // plenty of stuffed bytes
        // The stuffed 00 follows its FF before a restart marker can be added, so a marker never
        // splits the pair. Only noise bytes count towards nRestartEvery, not the stuffed zeros.
        out.push_back(by);
        if (by == 0xFF)
            out.push_back(0x00);
        if (nRestartEvery && ++nSinceRestart == nRestartEvery) {
            out.insert(out.end(), {0xFF, uint8_t(0xD0 + (nRestart++ & 7))});
            nSinceRestart = 0;
        }
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

Bytes WithFirstMarker(Bytes jpeg, uint8_t byMarker) {
    // Byte 3 follows FF D8 FF. The segment's length and payload stay, so the chain to the next
    // marker still holds.
    jpeg.at(3) = byMarker;
    return jpeg;
}

// Two bytes of FF D8, two of marker, then the length: an APP0 of length 16 ends at 20.
static size_t FirstSegmentEnd(const Bytes& jpeg) {
    return 4 + ((size_t(jpeg.at(4)) << 8) | jpeg.at(5));
}

Bytes WithoutApp0(const Bytes& jpeg) {
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), jpeg.begin() + FirstSegmentEnd(jpeg), jpeg.end());
    return out;
}

Bytes WithCommentFirst(const Bytes& jpeg, const std::string& strText) {
    Bytes out = {0xFF, 0xD8};
    Segment(out, 0xFE, Bytes(strText.begin(), strText.end()));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes WithExifThumbnail(const Bytes& jpeg, const Bytes& thumbnail) {
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    payload.insert(payload.end(), thumbnail.begin(), thumbnail.end());
    if (payload.size() + 2 > 0xFFFF)
        throw std::runtime_error("thumbnail too large for APP1");
    Bytes out = {0xFF, 0xD8};
    Segment(out, 0xE1, payload);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The new segment costs 4 bytes besides its text: padding 1000 bytes to 1100 takes 96 of 'x'.
// Testing the lower bound first keeps the subtraction from wrapping.
Bytes PaddedTo(const Bytes& jpeg, size_t nLength) {
    size_t nAt = FirstSegmentEnd(jpeg);
    if (nLength < jpeg.size() + 4 || nLength - jpeg.size() - 4 > 0xFFFD)
        throw std::runtime_error("cannot pad to that length");
    Bytes out(jpeg.begin(), jpeg.begin() + nAt);
    Segment(out, 0xFE, Bytes(nLength - jpeg.size() - 4, 'x'));
    out.insert(out.end(), jpeg.begin() + nAt, jpeg.end());
    return out;
}

void Place(Bytes& disk, uint64_t nOffset, const Bytes& data) {
    if (nOffset + data.size() > disk.size())
        throw std::runtime_error("does not fit");
    std::memcpy(disk.data() + nOffset, data.data(), data.size());
}

Bytes WithExifTaken(const Bytes& jpeg, const std::string& strTaken, const std::string& strModel,
                    bool bBigEndian) {
    Bytes tiff;
    auto u16 = [&](uint32_t n) {
        if (bBigEndian)
            tiff.insert(tiff.end(), {uint8_t(n >> 8), uint8_t(n)});
        else
            tiff.insert(tiff.end(), {uint8_t(n), uint8_t(n >> 8)});
    };
    auto u32 = [&](uint32_t n) {
        if (bBigEndian) {
            u16(n >> 16);
            u16(n & 0xFFFF);
        } else {
            u16(n & 0xFFFF);
            u16(n >> 16);
        }
    };
    const uint32_t nIfd0Entries = strModel.empty() ? 1 : 2;
    // Offsets count from the byte order mark, not from "Exif". With a model and a 19-character
    // date, the Exif IFD is at 38, the date at 56 and the model at 76; without a model, the first
    // two are at 26 and 44. Any change to the entries written below must change these sums too.
    const uint32_t nIfd0 = 8, nExifIfd = nIfd0 + 2 + 12 * nIfd0Entries + 4;
    const uint32_t nTakenAt = nExifIfd + 2 + 12 + 4, nModelAt = nTakenAt + uint32_t(strTaken.size()) + 1;
    tiff.insert(tiff.end(), bBigEndian ? std::initializer_list<uint8_t>{'M', 'M'}
                                       : std::initializer_list<uint8_t>{'I', 'I'});
    u16(42);
    u32(nIfd0);
    u16(nIfd0Entries);
    // TIFF wants entries in ascending tag order, so Model precedes the Exif pointer.
    if (!strModel.empty()) {
        u16(0x0110); // Model, ASCII
        u16(2);
        u32(uint32_t(strModel.size()) + 1);
        u32(nModelAt);
    }
    u16(0x8769); // Exif IFD pointer, LONG
    u16(4);
    u32(1);
    u32(nExifIfd);
    // Zero ends the IFD chain; these are the 4 bytes added last in nExifIfd.
    u32(0);
    u16(1);
    u16(0x9003); // DateTimeOriginal, ASCII
    u16(2);
    u32(uint32_t(strTaken.size()) + 1);
    u32(nTakenAt);
    u32(0);
    tiff.insert(tiff.end(), strTaken.begin(), strTaken.end());
    tiff.push_back(0);
    tiff.insert(tiff.end(), strModel.begin(), strModel.end());
    tiff.push_back(0);
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    Bytes out = {0xFF, 0xD8};
    Segment(out, 0xE1, payload);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}
