#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The JPEG files under tests/recover/data (made with ImageMagick).
Bytes LoadFixture(const std::string& strName);
std::string FixturePath(const std::string& strName);
std::vector<std::string> FixtureNames();

// A JPEG-structured stream without real pixels: SOI, APP0, a quantisation table, SOF0, a
// scan header and nEntropy bytes of scan data (seeded noise with every FF stuffed and a
// restart marker every nRestartEvery bytes, 0 for none), then EOI.
Bytes MakeSyntheticJpeg(size_t nEntropy, uint32_t nSeed = 1, size_t nRestartEvery = 0);

// The image with its first marker code (the APP0 after FF D8) replaced by byMarker.
Bytes WithFirstMarker(Bytes jpeg, uint8_t byMarker);
// The image without its leading APP0 segment: it then starts FF D8 FF DB.
Bytes WithoutApp0(const Bytes& jpeg);
// The image with a comment segment holding strText right after FF D8, as image editors write:
// it then starts FF D8 FF FE.
Bytes WithCommentFirst(const Bytes& jpeg, const std::string& strText);
// An Exif-style image: an APP1 segment right after FF D8 holding a whole thumbnail JPEG.
Bytes WithExifThumbnail(const Bytes& jpeg, const Bytes& thumbnail);
// The image padded with a comment segment after its first segment to exactly nLength bytes.
Bytes PaddedTo(const Bytes& jpeg, size_t nLength);

// Copies bytes into a buffer at an offset.
void Place(Bytes& disk, uint64_t nOffset, const Bytes& data);

// The image behind an Exif APP1 segment holding IFD0 with Model (when not empty) and an Exif
// IFD with DateTimeOriginal strTaken ("YYYY:MM:DD HH:MM:SS"), in Motorola byte order when
// bBigEndian, else Intel.
Bytes WithExifTaken(const Bytes& jpeg, const std::string& strTaken, const std::string& strModel,
                    bool bBigEndian);
