#include "recover/FormatParse.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kMaxChunk = 0x7FFFFFFF; // the largest length the format allows

bool IsChunkType(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')))
            return false;
    return true;
}

// The CRC over the chunk's type and data, read in pieces, against the one stored after them.
bool ChunkCrcMatches(CFindBytes& bytes, uint64_t nPos, uint32_t nLength) {
    uint8_t piece[16384];
    uLong nCrc = crc32(0L, Z_NULL, 0);
    for (uint64_t nDone = 0, nAll = uint64_t(nLength) + 4; nDone < nAll;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, nAll - nDone));
        if (!bytes.Read(nPos + 4 + nDone, piece, n))
            return false;
        nCrc = crc32(nCrc, piece, static_cast<uInt>(n));
        nDone += n;
    }
    uint32_t nStored = 0;
    return bytes.Be32(nPos + 8 + nLength, nStored) && nStored == nCrc;
}

// Follows the chunks; with bCrc also checks each one's CRC.
PARSED_FIND WalkPng(CFindBytes& bytes, bool bCrc) {
    PARSED_FIND f;
    uint8_t sig[8];
    if (!bytes.Read(0, sig, 8) || std::memcmp(sig, kPngSignature, 8) != 0)
        return f;
    uint8_t head[8];
    // A real PNG starts with its IHDR chunk (13 bytes); anything else is a chance match.
    if (!bytes.Read(8, head, 8) || std::memcmp(head, "\0\0\0\x0dIHDR", 8) != 0)
        return f;
    f.bFound = true;
    f.eType = FIND_PNG;
    uint64_t nPos = 8;
    while (true) {
        uint32_t nLength = 0;
        if (!bytes.Be32(nPos, nLength) || !bytes.Read(nPos + 4, head, 4)) {
            f.DamagedAt(bytes.Limit());
            return f;
        }
        if (nLength > kMaxChunk || !IsChunkType(head)) {
            f.DamagedAt(nPos);
            return f;
        }
        uint64_t nNext = nPos + 12 + nLength;
        if (nNext > bytes.Limit()) {
            f.DamagedAt(bytes.Limit());
            return f;
        }
        if (bCrc && !ChunkCrcMatches(bytes, nPos, nLength)) {
            // The chunk is kept (the ones after it may be fine) but the file is damaged here.
            f.nDamagedFrom = nPos;
            bCrc = false;
        }
        nPos = nNext;
        if (std::memcmp(head, "IEND", 4) == 0) {
            bool bDamaged = f.nDamagedFrom != 0;
            f.nSize = nPos;
            f.bComplete = !bDamaged;
            return f;
        }
    }
}

} // namespace

PARSED_FIND ParsePng(CFindBytes& bytes) {
    return WalkPng(bytes, false);
}
PARSED_FIND CheckPngCrcs(CFindBytes& bytes) {
    return WalkPng(bytes, true);
}
