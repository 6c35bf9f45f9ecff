/*
 * Recognises a TIFF-structured photo at the start of the given bytes, tells which RAW type it is
 * and works out its size, which the header does not state. ParseTiffRaw checks byte order and
 * magic number, then CTiffWalk follows the directories (IFDs) from the first one and reports each
 * range they refer to through Covers. The furthest end seen becomes the file size. The walk also
 * gathers the camera make, the DNG mark and two damage flags, which ParseTiffRaw reads after Walk
 * has returned true.
 */
#include "recover/FormatParse.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

// No camera writes a RAW file this large; a reference beyond it is a chance match or garbage.
constexpr uint64_t kMaxRawBytes = 1ull << 30;
// The limits below bound the work that counts read from the bytes can cause, since those may be
// chance data.
constexpr uint32_t kMaxIfds = 64;
constexpr uint32_t kMaxEntries = 1000;
constexpr uint32_t kMaxArray = 1u << 20; // strips or tiles of one image

enum : uint16_t {
    kTagMake = 271,
    kTagStripOffsets = 273,
    kTagStripByteCounts = 279,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagSubIfds = 330,
    kTagJpegOffset = 513,
    kTagJpegLength = 514,
    kTagExifIfd = 34665,
    kTagGpsIfd = 34853,
    kTagInteropIfd = 40965,
    kTagDngVersion = 50706,
};

// Returns the size of one value in bytes, or 0 for an unknown type, which ReadIfd takes as the
// sign to skip the entry.
uint32_t TypeBytes(uint32_t nType) {
    switch (nType) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
        return 2; // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
        return 4; // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
        return 8; // RATIONAL, SRATIONAL, DOUBLE
    }
    return 0;
}

struct ENTRY {
    uint32_t nTag = 0, nType = 0, nCount = 0;
    uint64_t nValueAt = 0; // where the values lie: in the entry itself or at its offset
};

// Holds the state of one walk: Covers raises m_nEnd and may set m_bBeyond, Walk sets the rest.
// Positions count from the start of the find, as TIFF offsets do.
class CTiffWalk {
  public:
    CTiffWalk(CFindBytes& bytes, bool bLittle) : m_bytes(bytes), m_bLittle(bLittle) {}

    bool U16(uint64_t nPos, uint32_t& v) { return m_bLittle ? m_bytes.Le16(nPos, v) : m_bytes.Be16(nPos, v); }
    bool U32(uint64_t nPos, uint32_t& v) { return m_bLittle ? m_bytes.Le32(nPos, v) : m_bytes.Be32(nPos, v); }

    // Value i of an entry holding SHORTs or LONGs.
    bool Value(const ENTRY& e, uint32_t i, uint32_t& v) {
        if (e.nType == 3)
            return U16(e.nValueAt + 2ull * i, v);
        // Types other than SHORT are read as four bytes, so callers pass entries of offsets,
        // lengths or IFD pointers.
        return U32(e.nValueAt + 4ull * i, v);
    }

    // A byte range the file holds: it counts toward its size, unless it lies beyond any RAW.
    void Covers(uint64_t nFrom, uint64_t nLength) {
        uint64_t nTo = nFrom + nLength;
        // A range ending beyond kMaxRawBytes is dropped altogether: it neither lengthens the file
        // nor marks it as running past the end.
        if (nLength == 0 || nTo > kMaxRawBytes)
            return;
        if (nTo > m_bytes.Limit())
            m_bBeyond = true;
        // The end is cut to the limit, so with a limit of 1000 a range from 900 to 1200 gives 1000
        // and sets m_bBeyond.
        m_nEnd = std::max(m_nEnd, std::min(nTo, m_bytes.Limit()));
    }

    // Offsets with their lengths (strips, tiles): each pair is a range of the file.
    void CoversPairs(const ENTRY& offsets, const ENTRY& lengths) {
        // Lists of unequal length are paired as far as the shorter one reaches; an unreadable
        // value ends the pairing, and ranges counted so far stay.
        uint32_t n = std::min(offsets.nCount, lengths.nCount);
        if (n > kMaxArray)
            return;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t nOffset = 0, nLength = 0;
            if (!Value(offsets, i, nOffset) || !Value(lengths, i, nLength))
                return;
            Covers(nOffset, nLength);
        }
    }

    // Reads the IFD at nIfd; false when it is no IFD at all.
    bool ReadIfd(uint64_t nIfd, std::vector<ENTRY>& entries, uint32_t& nNext) {
        uint32_t nCount = 0;
        if (!U16(nIfd, nCount) || nCount == 0 || nCount > kMaxEntries)
            return false;
        // An IFD is a two-byte count, 12 bytes per entry and a four-byte link to the next IFD.
        // With 10 entries at offset 8 it covers 2 + 120 + 4 bytes and ends at 134.
        uint64_t nEntries = nIfd + 2;
        // An unreadable link counts as the end of the chain; Covers on the same range then notes
        // when it runs past the limit.
        if (!U32(nEntries + 12ull * nCount, nNext))
            nNext = 0;
        Covers(nIfd, 2 + 12ull * nCount + 4);
        entries.clear();
        for (uint32_t i = 0; i < nCount; ++i) {
            ENTRY e;
            uint64_t nAt = nEntries + 12ull * i;
            if (!U16(nAt, e.nTag) || !U16(nAt + 2, e.nType) || !U32(nAt + 4, e.nCount))
                return false;
            uint32_t nUnit = TypeBytes(e.nType);
            if (nUnit == 0)
                continue; // a type this walk does not know: its values are not located
            // The product is taken in 64 bits, as a count near 2^32 times 8 would wrap in 32.
            uint64_t nBytes = uint64_t(nUnit) * e.nCount;
            e.nValueAt = nAt + 8;
            // Up to four bytes lie in the entry itself: two SHORTs fit there, three take 6 bytes
            // and lie at the offset the entry holds instead.
            if (nBytes > 4) {
                uint32_t nOffset = 0;
                if (!U32(nAt + 8, nOffset))
                    return false;
                e.nValueAt = nOffset;
                Covers(nOffset, nBytes);
            }
            entries.push_back(e);
        }
        return true;
    }

    // Walks every IFD reachable from nFirst; false when nFirst is no IFD.
    bool Walk(uint32_t nFirst) {
        std::vector<uint32_t> pending = {nFirst};
        // Each offset is read once, so IFDs that point back at each other cannot keep the loop
        // going. The size of this set also enforces kMaxIfds.
        std::set<uint32_t> seen;
        std::vector<ENTRY> entries;
        bool bFirst = true;
        while (!pending.empty() && seen.size() < kMaxIfds) {
            uint32_t nIfd = pending.back();
            pending.pop_back();
            // Offsets below 8 would lie inside the file header; this also drops the 0 that stands
            // for no IFD.
            if (nIfd < 8 || !seen.insert(nIfd).second)
                continue;
            uint32_t nNext = 0;
            if (!ReadIfd(nIfd, entries, nNext)) {
                // If the very first IFD fails, this is no TIFF at all; a later failure leaves a
                // find that is merely incomplete.
                if (bFirst)
                    return false;
                m_bBroken = true; // a reference to nothing: the file is not whole
                continue;
            }
            bFirst = false;
            if (nNext)
                pending.push_back(nNext);
            // These point into entries, which the next ReadIfd clears, so they are used up before
            // the loop goes round. Offsets and lengths are separate tags and can be paired once
            // all entries have been seen.
            const ENTRY* pStrips = nullptr;
            const ENTRY* pStripBytes = nullptr;
            const ENTRY* pTiles = nullptr;
            const ENTRY* pTileBytes = nullptr;
            uint32_t nJpeg = 0, nJpegBytes = 0;
            for (const ENTRY& e : entries) {
                uint32_t v = 0;
                switch (e.nTag) {
                case kTagStripOffsets:
                    pStrips = &e;
                    break;
                case kTagStripByteCounts:
                    pStripBytes = &e;
                    break;
                case kTagTileOffsets:
                    pTiles = &e;
                    break;
                case kTagTileByteCounts:
                    pTileBytes = &e;
                    break;
                case kTagJpegOffset:
                    Value(e, 0, nJpeg);
                    break;
                case kTagJpegLength:
                    Value(e, 0, nJpegBytes);
                    break;
                case kTagSubIfds:
                    // The count comes from the file, so it is capped before pointers are queued.
                    for (uint32_t i = 0; i < std::min<uint32_t>(e.nCount, kMaxIfds); ++i)
                        if (Value(e, i, v))
                            pending.push_back(v);
                    break;
                case kTagExifIfd:
                case kTagGpsIfd:
                case kTagInteropIfd:
                    if (Value(e, 0, v))
                        pending.push_back(v);
                    break;
                case kTagDngVersion:
                    m_bDng = true;
                    break;
                case kTagMake:
                    if (m_strMake.empty() && e.nType == 2) {
                        char sz[16] = {};
                        // At most 15 bytes are read into a zeroed buffer of 16, so the text ends
                        // in a zero even when the stored one does not.
                        m_bytes.Read(e.nValueAt, sz, std::min<uint32_t>(e.nCount, sizeof sz - 1));
                        m_strMake = sz;
                    }
                    break;
                }
            }
            if (pStrips && pStripBytes)
                CoversPairs(*pStrips, *pStripBytes);
            if (pTiles && pTileBytes)
                CoversPairs(*pTiles, *pTileBytes);
            // Without both JPEG tags the length or offset stays 0; a zero length is ignored by
            // Covers.
            Covers(nJpeg, nJpegBytes);
        }
        return true;
    }

    CFindBytes& m_bytes;
    bool m_bLittle;
    uint64_t m_nEnd = 8;
    bool m_bBeyond = false; // something the file holds lies past the end of the disk
    bool m_bBroken = false;
    bool m_bDng = false;
    std::string m_strMake;
};

// Text shorter than the prefix compares unequal, so an empty make matches none of the names.
bool StartsWith(const std::string& s, const char* psz) {
    return s.compare(0, std::strlen(psz), psz) == 0;
}

} // namespace

PARSED_FIND ParseTiffRaw(CFindBytes& bytes) {
    PARSED_FIND f;
    uint8_t head[10];
    if (!bytes.Read(0, head, sizeof head))
        return f;
    bool bLittle = head[0] == 'I' && head[1] == 'I';
    if (!bLittle && !(head[0] == 'M' && head[1] == 'M'))
        return f;
    // Byte order must be settled first, as the magic number and the first offset are read through
    // it.
    CTiffWalk walk(bytes, bLittle);
    uint32_t nMagic = 0, nFirst = 0;
    walk.U16(2, nMagic);
    walk.U32(4, nFirst);
    FIND_TYPE eType = FIND_TIFF;
    if (nMagic == 0x4F52 || nMagic == 0x5352)
        eType = FIND_ORF;
    else if (nMagic == 0x55)
        eType = FIND_RW2;
    else if (nMagic != 42)
        return f;
    else if (head[8] == 'C' && head[9] == 'R')
        eType = FIND_CR2;
    if (nFirst < 8 || nFirst >= bytes.Limit() || !walk.Walk(nFirst))
        return f;
    // Files with the plain magic number 42 are told apart by what the walk found. The DNG mark
    // goes before the make, so a DNG with a known make is still a DNG; an unlisted make leaves
    // FIND_TIFF.
    if (eType == FIND_TIFF) {
        if (walk.m_bDng)
            eType = FIND_DNG;
        else if (StartsWith(walk.m_strMake, "NIKON"))
            eType = FIND_NEF;
        else if (StartsWith(walk.m_strMake, "SONY"))
            eType = FIND_ARW;
        else if (StartsWith(walk.m_strMake, "PENTAX") || StartsWith(walk.m_strMake, "RICOH"))
            eType = FIND_PEF;
        else if (StartsWith(walk.m_strMake, "Canon"))
            eType = FIND_CR2;
    }
    f.bFound = true;
    f.eType = eType;
    f.nSize = walk.m_nEnd;
    // Either flag makes the find incomplete, and the damage is then put at the furthest end that
    // was reached.
    f.bComplete = !walk.m_bBeyond && !walk.m_bBroken;
    if (!f.bComplete)
        f.DamagedAt(walk.m_nEnd);
    return f;
}
