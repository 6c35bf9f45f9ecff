// The check's decode against libjpeg-turbo decoding alone: whole and damaged photos of every
// layout get the same verdict and the same first bad position, read in one piece or a few bytes
// at a time; a read failure or a decode over its memory limit says nothing either way.
#include "recover/JpegDecode.h"
#include "tests/recover/JpegFixtures.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace {

struct LAYOUT {
    const char* szName;
    int nWidth, nHeight;
    int nComponents;
    int nLumaH, nLumaV; // the first component's sampling factors (the others' are 1)
    unsigned nRestartMcus;
    bool bOptimize; // tables made for the image instead of the standard ones
    bool bProgressive;
};

// Soft gradients under noise, as a photo; the sizes leave partial blocks at the edges.
Bytes Encode(const LAYOUT& l) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* pOut = nullptr;
    unsigned long nOut = 0;
    jpeg_mem_dest(&info, &pOut, &nOut);
    info.image_width = JDIMENSION(l.nWidth);
    info.image_height = JDIMENSION(l.nHeight);
    info.input_components = l.nComponents;
    info.in_color_space = l.nComponents == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = l.nLumaH;
    info.comp_info[0].v_samp_factor = l.nLumaV;
    info.restart_interval = l.nRestartMcus;
    info.optimize_coding = l.bOptimize ? TRUE : FALSE;
    if (l.bProgressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::mt19937 rng(11);
    Bytes row(size_t(l.nWidth) * size_t(l.nComponents));
    while (info.next_scanline < info.image_height) {
        const int y = int(info.next_scanline);
        for (int x = 0; x < l.nWidth; ++x)
            for (int c = 0; c < l.nComponents; ++c)
                row[size_t(x * l.nComponents + c)] = uint8_t((x * (c + 2) + y * (3 - c)) % 220 + rng() % 30);
        JSAMPROW pRow = row.data();
        jpeg_write_scanlines(&info, &pRow, 1);
    }
    jpeg_finish_compress(&info);
    Bytes v(pOut, pOut + nOut);
    jpeg_destroy_compress(&info);
    std::free(pOut);
    return v;
}

const LAYOUT kLayouts[] = {
    {"colour 4:2:0", 64, 48, 3, 2, 2, 0, false, false},
    {"colour 4:4:4, partial blocks, own tables", 37, 23, 3, 1, 1, 0, true, false},
    {"colour 4:2:2, restart every 3 MCUs", 50, 40, 3, 2, 1, 3, false, false},
    {"grey, restart every MCU", 33, 17, 1, 1, 1, 1, false, false},
    {"colour 4:2:0, restart every 5 MCUs, own tables", 70, 35, 3, 2, 2, 5, true, false},
    {"progressive 4:2:0", 48, 32, 3, 2, 2, 0, false, true},
    // Intervals of several thousand bytes: the decoder's reads run over many of them between markers.
    {"colour 4:2:0, restart every 40 MCUs", 160, 120, 3, 2, 2, 40, false, false},
};

struct SAMPLE {
    std::string strName;
    Bytes data;
};

std::vector<SAMPLE> Samples() {
    std::vector<SAMPLE> samples;
    for (const LAYOUT& l : kLayouts)
        samples.push_back({l.szName, Encode(l)});
    for (const std::string& strName : FixtureNames())
        samples.push_back({strName, LoadFixture(strName)});
    return samples;
}

// Where the scan data begins: after the first SOS segment.
size_t ScanStart(const Bytes& v) {
    size_t i = 2;
    while (i + 4 <= v.size() && v[i] == 0xFF && v[i + 1] != 0xDA)
        i += 2 + (size_t(v[i + 2]) << 8 | v[i + 3]);
    return i + 4 <= v.size() ? i + 2 + (size_t(v[i + 2]) << 8 | v[i + 3]) : v.size();
}

// Positions of the markers in the scan data and after it (restart markers, the end marker).
std::vector<size_t> ScanMarkers(const Bytes& v) {
    std::vector<size_t> at;
    for (size_t i = ScanStart(v); i + 1 < v.size(); ++i)
        if (v[i] == 0xFF && v[i + 1] != 0x00 && v[i + 1] != 0xFF)
            at.push_back(i);
    return at;
}

struct DAMAGE {
    const char* szKind;
    std::function<Bytes(Bytes, size_t)> apply;
    bool bAtMarkers; // applied at every marker of the scan instead of spread over the image
};

const DAMAGE kDamage[] = {
    {"bit flipped",
     [](Bytes v, size_t p) {
         v[p] ^= uint8_t(1u << (p % 8));
         return v;
     },
     false},
    {"byte set to FF",
     [](Bytes v, size_t p) {
         v[p] = 0xFF;
         return v;
     },
     false},
    {"byte set to 00",
     [](Bytes v, size_t p) {
         v[p] = 0x00;
         return v;
     },
     false},
    {"byte lost",
     [](Bytes v, size_t p) {
         v.erase(v.begin() + ptrdiff_t(p));
         return v;
     },
     false},
    {"byte added",
     [](Bytes v, size_t p) {
         v.insert(v.begin() + ptrdiff_t(p), uint8_t(p * 7));
         return v;
     },
     false},
    {"cut short",
     [](Bytes v, size_t p) {
         v.resize(p);
         return v;
     },
     false},
    {"cut short, end marker after",
     [](Bytes v, size_t p) {
         v.resize(p);
         v.insert(v.end(), {0xFF, 0xD9});
         return v;
     },
     false},
    {"marker number moved on",
     [](Bytes v, size_t p) {
         v[p + 1] = uint8_t(0xD0 + (v[p + 1] + 1) % 8);
         return v;
     },
     true},
    {"marker lost",
     [](Bytes v, size_t p) {
         v.erase(v.begin() + ptrdiff_t(p), v.begin() + ptrdiff_t(p) + 2);
         return v;
     },
     true},
    {"data byte before marker",
     [](Bytes v, size_t p) {
         v.insert(v.begin() + ptrdiff_t(p), 0x5A);
         return v;
     },
     true},
    {"fill byte before marker",
     [](Bytes v, size_t p) {
         v.insert(v.begin() + ptrdiff_t(p), 0xFF);
         return v;
     },
     true},
};

// Hands the bytes out a few at a time, or fails from nFailAt on.
class CTrickleSource : public CJpegSource {
  public:
    CTrickleSource(const Bytes& v, uint64_t nFailAt = UINT64_MAX) : m_v(v), m_nFailAt(nFailAt) {}
    uint64_t Size() const override { return m_v.size(); }
    bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) override {
        if (nPos >= m_nFailAt)
            return false;
        m_nCall = m_nCall * 5 + 3;
        // A copy, so that a decode that kept pointers into an earlier piece reads garbage.
        m_piece.assign(m_v.begin() + ptrdiff_t(nPos),
                       m_v.begin() + ptrdiff_t(std::min<uint64_t>(m_v.size(), nPos + 1 + m_nCall % 13)));
        pBytes = m_piece.data();
        nBytes = m_piece.size();
        return true;
    }

  private:
    const Bytes& m_v;
    uint64_t m_nFailAt;
    unsigned m_nCall = 0;
    Bytes m_piece;
};

void ExpectSameVerdict(const Bytes& v, const std::string& strCase) {
    SCOPED_TRACE(strCase);
    const JPEG_DECODE ref = DecodeJpegWithLibjpeg(v.data(), v.size());
    const JPEG_DECODE got = DecodeJpeg(v.data(), v.size());
    ASSERT_EQ(got.bWhole, ref.bWhole);
    ASSERT_EQ(got.bHeaderRead, ref.bHeaderRead);
    ASSERT_EQ(got.nFirstBad, ref.nFirstBad);
    ASSERT_FALSE(got.bUnknown);
    // A few bytes at a time, against libjpeg-turbo fed the same way.
    CTrickleSource trickleRef(v), trickle(v);
    const JPEG_DECODE streamedRef = DecodeJpegWithLibjpeg(trickleRef);
    const JPEG_DECODE streamed = DecodeJpeg(trickle, 0);
    ASSERT_EQ(streamed.bWhole, streamedRef.bWhole);
    ASSERT_EQ(streamed.bHeaderRead, streamedRef.bHeaderRead);
    // Where it stops depends on where the pieces end (how far ahead libjpeg-turbo has read).
    ASSERT_LE(std::max(streamed.nFirstBad, streamedRef.nFirstBad) -
                  std::min(streamed.nFirstBad, streamedRef.nFirstBad),
              16u);
    ASSERT_FALSE(streamed.bUnknown);
}

TEST(JpegDecode, EveryLayoutDecodesWhole) {
    for (const SAMPLE& s : Samples()) {
        SCOPED_TRACE(s.strName);
        EXPECT_TRUE(DecodeJpeg(s.data.data(), s.data.size()).bWhole);
        CTrickleSource trickle(s.data);
        EXPECT_TRUE(DecodeJpeg(trickle, 0).bWhole);
    }
}

// Hands out the bytes from any position on in one piece, counting how often each position is
// asked for.
class CCountingSource : public CJpegSource {
  public:
    explicit CCountingSource(const Bytes& v) : m_v(v) {}
    uint64_t Size() const override { return m_v.size(); }
    bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) override {
        m_nMostAsked = std::max(m_nMostAsked, ++m_asked[nPos]);
        pBytes = m_v.data() + nPos;
        nBytes = m_v.size() - nPos;
        return true;
    }
    int m_nMostAsked = 0;

  private:
    const Bytes& m_v;
    std::map<uint64_t, int> m_asked;
};

// A whole single-scan photo (what cameras write) is checked by the faster pass alone: its scan
// is not read a second time for libjpeg-turbo to decode it, which would take as long again on a
// card.
TEST(JpegDecode, WholeSingleScanPhotoIsReadOnce) {
    for (const SAMPLE& s : Samples()) {
        if (s.strName.find("progressive") != std::string::npos)
            continue;
        SCOPED_TRACE(s.strName);
        CCountingSource source(s.data);
        EXPECT_TRUE(DecodeJpeg(source, 0).bWhole);
        EXPECT_EQ(source.m_nMostAsked, 1);
    }
}

TEST(JpegDecode, DamagedPhotosGetLibjpegsVerdict) {
    for (const SAMPLE& s : Samples()) {
        const Bytes& v = s.data;
        const std::vector<size_t> markers = ScanMarkers(v);
        ASSERT_FALSE(markers.empty()) << s.strName;
        for (const DAMAGE& d : kDamage) {
            std::vector<size_t> at = markers;
            if (!d.bAtMarkers) {
                // Spread over the headers and the scan data, the last bytes included.
                at.clear();
                const size_t nStep = std::max<size_t>(1, v.size() / 32);
                for (size_t p = 2; p < v.size(); p += nStep)
                    at.push_back(p);
                at.push_back(v.size() - 1);
                at.push_back(v.size() - 3);
            }
            for (size_t p : at)
                ExpectSameVerdict(d.apply(v, p), s.strName + ", " + d.szKind + " at " + std::to_string(p));
        }
    }
}

TEST(JpegDecode, ReadFailureTellsNothing) {
    const Bytes v = Encode(kLayouts[2]);
    for (uint64_t nFailAt :
         {uint64_t(0), uint64_t(20), uint64_t(ScanStart(v) + 40), uint64_t(v.size() - 1)}) {
        SCOPED_TRACE(nFailAt);
        CTrickleSource failing(v, nFailAt);
        const JPEG_DECODE d = DecodeJpeg(failing, 0);
        EXPECT_TRUE(d.bUnknown);
        EXPECT_FALSE(d.bWhole);
    }
}

// A progressive photo keeps all its coefficients until its last scan; one that would need more
// than the decoder may take, or than the budget it draws them from holds, is left unknown, not
// called damaged. A single-scan one of the same size needs little.
TEST(JpegDecode, DecoderOverItsMemoryLimitTellsNothing) {
    LAYOUT big = kLayouts[5];
    big.nWidth = big.nHeight = 512;
    const Bytes progressive = Encode(big);
    big.bProgressive = false;
    const Bytes sequential = Encode(big);
    const size_t nLimit = 256u << 10;
    struct CASE {
        const char* szCase;
        const Bytes& data;
        size_t nLimit;
        bool bUnknown;
    };
    const CASE cases[] = {{"progressive", progressive, nLimit, true},
                          {"progressive, no limit", progressive, 0, false},
                          {"single scan", sequential, nLimit, false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.szCase);
        CTrickleSource source(c.data);
        const JPEG_DECODE d = DecodeJpeg(source, c.nLimit);
        EXPECT_EQ(d.bUnknown, c.bUnknown);
        EXPECT_EQ(d.bWhole, !c.bUnknown);
    }
    // Drawn from a shared budget: given back after each decode, so that the next one gets it.
    const size_t nCoefficients = 512 * 512 * 3 / 2 * 2; // a 4:2:0 image's blocks of 64 two-byte coefficients
    CJpegMemoryBudget small(nCoefficients / 2), enough(nCoefficients + nCoefficients / 8);
    for (int i = 0; i < 2; ++i) {
        CTrickleSource a(progressive), b(progressive);
        const JPEG_DECODE over = DecodeJpeg(a, nLimit, &small);
        EXPECT_TRUE(over.bUnknown);
        const JPEG_DECODE within = DecodeJpeg(b, nLimit, &enough);
        EXPECT_TRUE(within.bWhole);
        EXPECT_FALSE(within.bUnknown);
    }
}

} // namespace
