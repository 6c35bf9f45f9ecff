#include "recover/FormatParse.h"

#include <cstring>

namespace {

bool Is(const uint8_t* p, const char* psz) {
    return std::memcmp(p, psz, 4) == 0;
}

bool IsPrintable(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// Box types that appear at the top level of the files recovered here. Another type after a
// box means the file ended with that box.
bool IsTopLevelBox(const uint8_t* p) {
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "meta", "uuid",
                                         "pdin", "moof", "mfra", "styp", "sidx", "ssix", "prft", "emsg",
                                         "pnot", "junk", "udta", "meco", "idat", "iinf"};
    for (const char* psz : kTypes)
        if (Is(p, psz))
            return true;
    return false;
}

bool IsHeifBrand(const uint8_t* p) {
    return Is(p, "heic") || Is(p, "heix") || Is(p, "heim") || Is(p, "heis") || Is(p, "hevc") || Is(p, "hevx");
}

// The kind of file from the 'ftyp' box: its major brand, and for the generic HEIF brands its
// compatible brands.
FIND_TYPE TypeOfBrands(const uint8_t* pMajor, const uint8_t* pCompatible, size_t nCompatible) {
    if (IsHeifBrand(pMajor))
        return FIND_HEIC;
    if (Is(pMajor, "avif") || Is(pMajor, "avis"))
        return FIND_AVIF;
    if (Is(pMajor, "crx "))
        return FIND_CR3;
    if (Is(pMajor, "qt  "))
        return FIND_MOV;
    if (pMajor[0] == '3' && (pMajor[1] == 'g' || pMajor[1] == 'G'))
        return FIND_3GP;
    if (Is(pMajor, "mif1") || Is(pMajor, "msf1")) {
        for (size_t i = 0; i + 4 <= nCompatible; i += 4) {
            if (Is(pCompatible + i, "avif") || Is(pCompatible + i, "avis"))
                return FIND_AVIF;
            if (IsHeifBrand(pCompatible + i))
                return FIND_HEIC;
        }
        return FIND_HEIC;
    }
    return FIND_MP4;
}

} // namespace

PARSED_FIND ParseIsoMedia(CFindBytes& bytes) {
    PARSED_FIND f;
    uint32_t nFtyp = 0;
    uint8_t ftyp[64] = {};
    if (!bytes.Be32(0, nFtyp) || nFtyp < 16 || nFtyp > 1024 || nFtyp % 4 != 0)
        return f;
    size_t nHead = nFtyp < sizeof ftyp ? nFtyp : sizeof ftyp;
    if (!bytes.Read(0, ftyp, nHead) || !Is(ftyp + 4, "ftyp") || !IsPrintable(ftyp + 8))
        return f;
    f.bFound = true;
    f.eType = TypeOfBrands(ftyp + 8, ftyp + 16, nHead - 16);
    bool bMoov = false, bMeta = false, bMdat = false;
    uint64_t nPos = 0;
    while (true) {
        uint8_t head[8];
        if (nPos == bytes.Limit() || !bytes.Read(nPos, head, 8) || !IsTopLevelBox(head + 4))
            break; // the last box ended here
        uint64_t nBox = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (nBox == 1) {
            if (!bytes.Be64(nPos + 8, nBox) || nBox < 16) {
                f.DamagedAt(nPos);
                return f;
            }
        } else if (nBox == 0 || nBox < 8) {
            // 0 means "to the end of the file", which the disk does not tell: the box's length
            // is lost, and so is the file's. Sizes 2..7 cannot be.
            f.DamagedAt(nPos);
            return f;
        }
        if (nBox > bytes.Limit() - nPos) {
            f.DamagedAt(bytes.Limit());
            return f;
        }
        bMoov = bMoov || Is(head + 4, "moov");
        bMeta = bMeta || Is(head + 4, "meta");
        bMdat = bMdat || Is(head + 4, "mdat") || Is(head + 4, "moof");
        nPos += nBox;
    }
    f.nSize = nPos;
    // Without its index the file cannot be played or shown: the part that held it is missing.
    bool bWhole = (f.eType == FIND_HEIC || f.eType == FIND_AVIF) ? bMeta : bMoov && bMdat;
    if (bWhole)
        f.bComplete = true;
    else
        f.DamagedAt(nPos);
    return f;
}
