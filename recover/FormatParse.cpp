/*
 * Sorts candidate starts by signature and passes them to the parser that knows the format.
 * IdentifySignature switches on the first byte before comparing the rest, FamiliesOf turns a set
 * of wanted types into a mask of families, and ParseFamily calls the family's parser. Several
 * types can share a family, and the parser is not told which of them were asked for.
 */
#include "recover/FormatParse.h"

#include <cstring>
#include <initializer_list>

SIGNATURE_FAMILY IdentifySignature(const uint8_t* p) {
    switch (p[0]) {
    case 0x89:
        if (std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0)
            return SIG_PNG;
        break;
    case 'I':
        if (p[1] == 'I' && ((p[2] == '*' && p[3] == 0) || (p[2] == 'R' && (p[3] == 'O' || p[3] == 'S')) ||
                            (p[2] == 'U' && p[3] == 0)))
            return SIG_TIFF;
        break;
    case 'M':
        // Olympus's big-endian ORF has 'OR' for 42, as its little-endian one has 'RO'.
        if (p[1] == 'M' && ((p[2] == 0 && p[3] == '*') || (p[2] == 'O' && p[3] == 'R')))
            return SIG_TIFF;
        break;
    case 'F':
        if (std::memcmp(p, "FUJIFILMCCD-RAW ", 16) == 0)
            return SIG_RAF;
        break;
    case 'R':
        if (std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "AVI ", 4) == 0)
            return SIG_AVI;
        break;
    }
    // The box's four-byte size comes before 'ftyp', so byte 0 may hold anything. The test
    // therefore stands outside the switch, and a case above that fails its comparison breaks to
    // here instead of returning.
    if (p[4] == 'f' && std::memcmp(p + 4, "ftyp", 4) == 0)
        return SIG_ISO;
    return SIG_NONE;
}

uint32_t FamiliesOf(FindTypeSet types) {
    uint32_t n = 0;
    auto Has = [&](std::initializer_list<FIND_TYPE> list) {
        for (FIND_TYPE e : list)
            if (types & FindTypeBit(e))
                return true;
        return false;
    };
    if (Has({FIND_JPEG}))
        n |= FamilyBit(SIG_JPEG);
    if (Has({FIND_PNG}))
        n |= FamilyBit(SIG_PNG);
    if (Has({FIND_HEIC, FIND_AVIF, FIND_MP4, FIND_MOV, FIND_3GP, FIND_CR3}))
        n |= FamilyBit(SIG_ISO);
    if (Has({FIND_TIFF, FIND_CR2, FIND_NEF, FIND_ARW, FIND_DNG, FIND_ORF, FIND_RW2, FIND_PEF}))
        n |= FamilyBit(SIG_TIFF);
    if (Has({FIND_RAF}))
        n |= FamilyBit(SIG_RAF);
    if (Has({FIND_AVI}))
        n |= FamilyBit(SIG_AVI);
    return n;
}

PARSED_FIND ParseFamily(SIGNATURE_FAMILY e, CFindBytes& bytes) {
    switch (e) {
    case SIG_PNG:
        return ParsePng(bytes);
    case SIG_ISO:
        return ParseIsoMedia(bytes);
    case SIG_TIFF:
        return ParseTiffRaw(bytes);
    case SIG_RAF:
        return ParseRaf(bytes);
    case SIG_AVI:
        return ParseAvi(bytes);
    // Both give a default PARSED_FIND, whose bFound is false.
    case SIG_NONE:
    case SIG_JPEG:
        break;
    }
    return {};
}
