#pragma once

#include "recover/FindBytes.h"
#include "recover/FindTypes.h"

#include <cstdint>

// What a format parser made of the bytes at a candidate start. Every parser reads only through
// its CFindBytes, and nSize never exceeds its Limit().
struct PARSED_FIND {
    bool bFound = false; // the start really begins a file of this kind
    FIND_TYPE eType = FIND_JPEG;
    uint64_t nSize = 0;        // bytes of the file, from its own structure (> 0 when found)
    bool bComplete = false;    // the structure was followed to its proper end
    uint64_t nDamagedFrom = 0; // else: where it stops making sense (<= nSize)

    // A file whose structure breaks (or the disk ends) at nAt: it is kept up to there.
    // An earlier fault stays the first one.
    void DamagedAt(uint64_t nAt) {
        nSize = nAt;
        bComplete = false;
        nDamagedFrom = nDamagedFrom != 0 && nDamagedFrom < nAt ? nDamagedFrom : nAt;
    }
};

// The families of signatures the scan tests; each parser knows one.
enum SIGNATURE_FAMILY : uint8_t {
    SIG_NONE,
    SIG_JPEG, // FF D8 FF and a header marker, confirmed by ReadJpegHead, then followed by the JPEG walk
    SIG_PNG,  // 89 'PNG' 0D 0A 1A 0A
    SIG_ISO,  // a box 'ftyp' first: HEIF/HEIC, AVIF, MP4, MOV, 3GP, CR3
    SIG_TIFF, // 'II*\0', 'MM\0*', Olympus 'IIRO'/'IIRS'/'MMOR', Panasonic 'IIU\0'
    SIG_RAF,  // "FUJIFILMCCD-RAW "
    SIG_AVI,  // 'RIFF' size 'AVI '
};
constexpr size_t kSignatureBytes = 16; // bytes Identify looks at

// The family whose signature pHead (kSignatureBytes bytes) begins with, SIG_NONE for none.
// The JPEG signature is not tested here (the scan's ScanParams own it).
SIGNATURE_FAMILY IdentifySignature(const uint8_t* pHead);
// The families that hold at least one type of the set.
uint32_t FamiliesOf(FindTypeSet types);
constexpr uint32_t FamilyBit(SIGNATURE_FAMILY e) {
    return uint32_t(1) << e;
}

// PNG: chunks from the signature up to and including IEND. A chunk with an invalid type or
// length ends the file there, damaged.
PARSED_FIND ParsePng(CFindBytes& bytes);
// PNG contents: every chunk's CRC, IHDR first. The find is damaged from the first bad chunk.
PARSED_FIND CheckPngCrcs(CFindBytes& bytes);
// ISO base media: top-level boxes from 'ftyp' (32- and 64-bit sizes) while their types are
// known; the type from the major brand (and compatible brands).
PARSED_FIND ParseIsoMedia(CFindBytes& bytes);
// TIFF-based camera RAW and TIFF: the furthest end of every IFD (chains and sub-IFDs), their
// out-of-line values, strips, tiles and embedded JPEG previews.
PARSED_FIND ParseTiffRaw(CFindBytes& bytes);
// Fujifilm RAF: the header's directory of preview, CFA header and CFA data.
PARSED_FIND ParseRaf(CFindBytes& bytes);
// AVI: the RIFF chunk and any OpenDML 'AVIX' RIFF chunks that follow it; the sub-chunks must
// tile each RIFF chunk.
PARSED_FIND ParseAvi(CFindBytes& bytes);

// The parser of a family (not SIG_JPEG, which is walked by the scan).
PARSED_FIND ParseFamily(SIGNATURE_FAMILY e, CFindBytes& bytes);
