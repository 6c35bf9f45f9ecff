/*
 * Makes small files of many formats in a directory and lists each with its expected kind. Most
 * come from running ffmpeg or heif-enc; the DNG and NEF are copies of the finished TIFF with tags
 * added, and the RAF is put together in memory. The first failure ends the work with a reason, and
 * samples listed by then stay in the vector.
 */
#include "tests/recover/FormatSamples.h"

#include "tests/recover/JpegFixtures.h"
#include "tests/support/TestUtil.h"

#include <fstream>

namespace {

bool WriteBytes(const std::string& strPath, const Bytes& data) {
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

// Overwrites four bytes that must already exist, highest byte first: 256 becomes 00 00 01 00.
void PutBe32(Bytes& v, size_t nAt, uint32_t n) {
    for (int i = 0; i < 4; ++i)
        v[nAt + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}

// A Fujifilm RAF: the header with its directory, a JPEG preview, a CFA header and CFA data.
Bytes MakeRaf() {
    Bytes raf(256, 0);
    const char szMagic[] = "FUJIFILMCCD-RAW 0201FF383501X-T00";
    std::copy(szMagic, szMagic + sizeof szMagic - 1, raf.begin());
    Bytes jpeg = LoadFixture("progressive-120x90.jpg");
    // Each offset is the size of the file just before its block is appended: the JPEG starts at
    // 256, the CFA header right after the JPEG, and the CFA data 64 bytes later.
    uint32_t nJpeg = static_cast<uint32_t>(raf.size());
    raf.insert(raf.end(), jpeg.begin(), jpeg.end());
    uint32_t nCfaHeader = static_cast<uint32_t>(raf.size());
    raf.insert(raf.end(), 64, 0x11);
    uint32_t nCfa = static_cast<uint32_t>(raf.size());
    for (int i = 0; i < 30000; ++i)
        raf.push_back(static_cast<uint8_t>(i * 7));
    // Offset and length pairs, filled in last because the offsets are known only once the blocks
    // are in place.
    PutBe32(raf, 84, nJpeg);
    PutBe32(raf, 88, static_cast<uint32_t>(jpeg.size()));
    PutBe32(raf, 92, nCfaHeader);
    PutBe32(raf, 96, 64);
    PutBe32(raf, 100, nCfa);
    PutBe32(raf, 104, 30000);
    return raf;
}

} // namespace

std::string MakeFormatSamples(const std::string& strDir, std::vector<FORMAT_SAMPLE>& samples) {
    samples.clear();
    for (const char* szTool : {"ffmpeg", "heif-enc", "tiffset"})
        if (RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            return std::string(szTool) + " is not installed (ffmpeg, libheif-examples, libtiff-tools)";
    const std::string strVideo = "testsrc=duration=1:size=160x120:rate=10";
    struct MADE {
        FIND_TYPE eType;
        const char* szName;
        std::vector<std::string> argv;
    };
    // The input format is lavfi, so the "-i" argument names a generated test picture and no source
    // file is needed; "-y" overwrites an old output instead of asking.
    auto Ffmpeg = [&](std::vector<std::string> args, const std::string& strOut) {
        std::vector<std::string> v = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi"};
        v.insert(v.end(), args.begin(), args.end());
        v.push_back(strDir + "/" + strOut);
        return v;
    };
    // The 3GP has its own picture size because H.263 allows only a few fixed ones, 176x144 among
    // them. The CR3 names its container with "-f mp4", since ffmpeg would otherwise choose it by
    // the file extension, and its brand is padded with a space to four characters.
    const std::vector<MADE> made = {
        {FIND_PNG, "sample.png", Ffmpeg({"-i", "testsrc=size=160x120", "-frames:v", "1"}, "sample.png")},
        {FIND_TIFF, "sample.tif", Ffmpeg({"-i", "testsrc=size=96x64", "-frames:v", "1"}, "sample.tif")},
        {FIND_MP4, "sample.mp4", Ffmpeg({"-i", strVideo, "-c:v", "mpeg4"}, "sample.mp4")},
        {FIND_MOV, "sample.mov", Ffmpeg({"-i", strVideo, "-c:v", "mpeg4"}, "sample.mov")},
        {FIND_3GP, "sample.3gp",
         Ffmpeg({"-i", "testsrc=duration=1:size=176x144:rate=10", "-c:v", "h263"}, "sample.3gp")},
        {FIND_AVI, "sample.avi", Ffmpeg({"-i", strVideo, "-c:v", "mpeg4"}, "sample.avi")},
        {FIND_CR3, "sample.cr3",
         Ffmpeg({"-i", strVideo, "-c:v", "mpeg4", "-brand", "crx ", "-f", "mp4"}, "sample.cr3")},
        {FIND_HEIC,
         "sample.heic",
         {"heif-enc", "-q", "40", FixturePath("photo-400x300.jpg"), "-o", strDir + "/sample.heic"}},
    };
    for (const MADE& m : made) {
        if (RunCommand(m.argv) != 0)
            return std::string("cannot make ") + m.szName;
        // Order matters to callers: a scan test copies the samples to a card in this order and
        // matches the finds by index.
        samples.push_back({m.eType, strDir + "/" + m.szName});
    }
    // Camera RAW kinds told apart by their tags: a DNG version, a maker.
    const std::string strTiff = strDir + "/sample.tif";
    struct TAGGED {
        FIND_TYPE eType;
        const char* szName;
        std::vector<std::string> tag;
    };
    // Arguments for tiffset are the tag number and its values; 50706 also takes a count, so "4" is
    // followed by the four version bytes 1, 4, 0, 0.
    for (const TAGGED& t : std::vector<TAGGED>{{FIND_DNG, "sample.dng", {"50706", "4", "1", "4", "0", "0"}},
                                               {FIND_NEF, "sample.nef", {"271", "NIKON CORPORATION"}}}) {
        std::string strPath = strDir + "/" + t.szName;
        std::vector<std::string> argv = {"tiffset", "-s"};
        argv.insert(argv.end(), t.tag.begin(), t.tag.end());
        argv.push_back(strPath);
        // The copy comes first because tiffset changes its file in place, and sample.tif must
        // remain a plain TIFF sample.
        if (RunCommand({"cp", strTiff, strPath}) != 0 || RunCommand(argv) != 0)
            return std::string("cannot make ") + t.szName;
        samples.push_back({t.eType, strPath});
    }
    std::string strRaf = strDir + "/sample.raf";
    if (!WriteBytes(strRaf, MakeRaf()))
        return "cannot write sample.raf";
    samples.push_back({FIND_RAF, strRaf});
    return {};
}
