/*
 * Walks the leading segments of a JPEG held in memory until one carries Exif data, then reads two
 * text values from the TIFF structure inside it. The byte order found in the TIFF header governs
 * each later number, so the header is read before the directories. The first directory gives the
 * model and the position of a second one, which gives the date. That date stays text until it is
 * turned into a file name or a Unix time, and both go through the same strict parser.
 */
#include "recover/ExifName.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A TIFF structure inside the Exif segment; every read is checked against its length.
class CTiff {
  public:
    // Keeps the pointer without copying, so the image bytes must outlive this object.
    CTiff(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}

    bool Header(uint32_t& nIfd0) {
        if (m_n < 8)
            return false;
        if (m_p[0] == 'I' && m_p[1] == 'I')
            m_bBig = false;
        else if (m_p[0] == 'M' && m_p[1] == 'M')
            m_bBig = true;
        else
            return false;
        return U16(2) == 42 && U32(4, nIfd0);
    }

    // Calls fn(tag, type, count, value offset or inline position) for each entry of the
    // directory at nIfd, at most 64 of them.
    template <typename F> void Entries(uint32_t nIfd, F fn) const {
        // Subtracting after the first test cannot wrap, whatever offset the image claims.
        if (nIfd > m_n || m_n - nIfd < 2)
            return;
        uint32_t nCount = U16(nIfd);
        nCount = nCount > 64 ? 64 : nCount;
        for (uint32_t i = 0; i < nCount; ++i) {
            size_t nAt = size_t(nIfd) + 2 + size_t(i) * 12;
            // A directory cut short still yields the entries that fit.
            if (nAt + 12 > m_n)
                return;
            uint32_t nValue = 0;
            U32(nAt + 8, nValue);
            // The last four bytes go out both as a position and as a number, since only the type
            // and count tell which one holds.
            fn(U16(nAt), U16(nAt + 2), U32At(nAt + 4), nAt + 8, nValue);
        }
    }

    // An ASCII value of count bytes (inline when it fits in four).
    std::string Ascii(uint32_t nCount, size_t nInline, uint32_t nOffset) const {
        size_t nAt = nCount <= 4 ? nInline : nOffset;
        if (nCount == 0 || nCount > 256 || nAt > m_n || m_n - nAt < nCount)
            return {};
        std::string s(reinterpret_cast<const char*>(m_p + nAt), nCount);
        // Without a NUL, find gives npos and min turns it into the size, so nothing is erased.
        s.erase(std::min(s.find('\0'), s.size()));
        // For a value of blanks only, npos + 1 wraps to 0 and the whole string goes.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }

    uint32_t U32At(size_t nAt) const {
        uint32_t n = 0;
        U32(nAt, n);
        return n;
    }

  private:
    uint16_t U16(size_t nAt) const {
        if (nAt + 2 > m_n)
            return 0;
        return m_bBig ? uint16_t(m_p[nAt] << 8 | m_p[nAt + 1]) : uint16_t(m_p[nAt] | m_p[nAt + 1] << 8);
    }
    // Leaves n untouched when the four bytes do not fit, so callers set it to 0 first.
    bool U32(size_t nAt, uint32_t& n) const {
        if (nAt + 4 > m_n)
            return false;
        const uint8_t* p = m_p + nAt;
        n = m_bBig ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        return true;
    }

    const uint8_t* m_p;
    size_t m_n;
    bool m_bBig = false;
};

constexpr uint16_t kTagModel = 0x0110;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagDateTimeOriginal = 0x9003;
constexpr uint16_t kTypeAscii = 2;

bool ParseTaken(const std::string& s, std::tm& tm) {
    int y, mo, d, h, mi, se;
    char c;
    // The final %c must fail to match: a result of 6 means the text ends right after the seconds,
    // while 7 means something follows.
    if (s.size() < 19 ||
        std::sscanf(s.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &c) != 6)
        return false;
    // %2d also accepts a sign, hence the tests for negative times; 60 admits a leap second.
    if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 ||
        h < 0 || mi < 0 || se < 0)
        return false;
    tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    return true;
}

} // namespace

bool ReadExifNaming(const uint8_t* p, size_t n, EXIF_NAMING& out) {
    out = {};
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    size_t nAt = 2;
    // The Exif segment comes first or after a JFIF one; a few segments are looked at.
    for (int nSegment = 0; nSegment < 8 && nAt + 4 <= n; ++nSegment) {
        // Segment headers end at the scan data (DA) or the end marker (D9).
        if (p[nAt] != 0xFF || p[nAt + 1] == 0xDA || p[nAt + 1] == 0xD9)
            return false;
        uint8_t byCode = p[nAt + 1];
        // The length is big-endian in either TIFF byte order and counts its own two bytes: a
        // segment at 2 with length 16 puts the next at 20.
        size_t nLength = size_t(p[nAt + 2]) << 8 | p[nAt + 3];
        if (nLength < 2)
            return false;
        size_t nBody = nAt + 4, nBodyLength = std::min(nLength - 2, n - nBody);
        if (byCode == 0xE1 && nBodyLength >= 6 && std::memcmp(p + nBody, "Exif\0\0", 6) == 0) {
            // TIFF offsets count from just after the six-byte Exif mark.
            CTiff tiff(p + nBody + 6, nBodyLength - 6);
            uint32_t nIfd0 = 0, nExifIfd = 0;
            if (!tiff.Header(nIfd0))
                return false;
            tiff.Entries(
                nIfd0, [&](uint16_t nTag, uint16_t nType, uint32_t nCount, size_t nInline, uint32_t nValue) {
                    if (nTag == kTagModel && nType == kTypeAscii)
                        out.strModel = tiff.Ascii(nCount, nInline, nValue);
                    else if (nTag == kTagExifIfd)
                        nExifIfd = nValue;
                });
            // Runs after the first directory is done, because that one supplies nExifIfd; 0 means
            // it had no such entry.
            if (nExifIfd != 0 && nExifIfd != nIfd0)
                tiff.Entries(nExifIfd, [&](uint16_t nTag, uint16_t nType, uint32_t nCount, size_t nInline,
                                           uint32_t nValue) {
                    if (nTag == kTagDateTimeOriginal && nType == kTypeAscii)
                        out.strTaken = tiff.Ascii(nCount, nInline, nValue);
                });
            // The first Exif segment decides; the date's format is not checked here.
            return !out.strTaken.empty();
        }
        nAt += 2 + nLength;
    }
    return false;
}

std::string ExifPhotoName(const EXIF_NAMING& naming) {
    std::tm tm;
    if (!ParseTaken(naming.strTaken, tm))
        return {};
    char sz[40];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string s = sz;
    if (!naming.strModel.empty())
        s += "_" + naming.strModel;
    return s + ".JPG";
}

bool ExifTakenToUnix(const std::string& strTaken, int64_t& nOut) {
    std::tm tm;
    if (!ParseTaken(strTaken, tm))
        return false;
    // Lets mktime work out daylight saving for that date; the 0 left by ParseTaken would declare
    // standard time and shift summer photos by the daylight saving offset.
    tm.tm_isdst = -1;
    nOut = static_cast<int64_t>(std::mktime(&tm));
    return true;
}
