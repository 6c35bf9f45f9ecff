#pragma once

#include <cstddef>
#include <cstdint>

// Self-identifying test data. Every logical sector written by a run holds, as little-endian 64-bit
// words: word 0 its own byte offset on the device, word 1 the run's salt, and after that a
// pseudo-random fill seeded from both. A sector read back therefore tells where it was meant to
// be: a fake card that folds high addresses onto low ones hands back the stamp of the address
// that really owns the cell, and the fill cannot be produced without storing it (a controller
// that keeps only the header, or a page of zeros, fails the check).
//
// Fill and check run over whole buffers of many sectors at memory speed, so a surface test can
// stamp every request it writes.

enum class EStampState {
    Good,        // exactly the stamp of this offset
    Changed,     // this offset's stamp with a few bits flipped (see kStampChangedBitsPer512)
    Overwritten, // the valid stamp of another offset of this run: the two share storage
    Lost,        // anything else: zeros, 0xFF, another run's data, garbage
};

// A sector whose bits differ from its stamp in at most this many places per 512 bytes counts as
// changed rather than lost. Worn or weak cells flip a handful of bits; a page that was never
// stored, or holds something else, differs in about half of its bits (some 2000 of 4096), so the
// limit sits far from both.
constexpr uint32_t kStampChangedBitsPer512 = 16;

struct STAMP_CHECK {
    EStampState eState = EStampState::Good;
    uint64_t nFoundOffset = 0; // Overwritten: the offset whose stamp came back
    uint32_t nFlippedBits = 0; // Changed: how many bits differ
};

// The stamp parameters of one run. nSectorSize must be a multiple of 16 (every sector size in
// use is); buffers passed to the functions below hold whole sectors.
struct STAMP_KEY {
    uint64_t nSalt = 0;
    uint32_t nSectorSize = 512;
};

// A salt that differs from run to run (and never 0), so data left by an earlier run never passes.
uint64_t MakeStampSalt();

// Writes the stamps of the sectors at nOffset .. nOffset + nBytes into pBuffer.
void FillStamped(const STAMP_KEY& key, uint64_t nOffset, uint8_t* pBuffer, size_t nBytes);

// Checks one sector read from nOffset.
STAMP_CHECK CheckStampedSector(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector);

// Checks the sectors of a buffer read from nOffset. Calls onBad(nSectorOffset, STAMP_CHECK) for
// each sector that is not good (only those take the slow path) and returns how many were good.
template <typename F>
size_t CheckStamped(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nBytes, F&& onBad);

// True when the sector at nOffset holds exactly its stamp (the fast path of the check).
bool IsStampIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector);

// Index of the first sector in the buffer that is not intact, or nBytes / sector size when all are.
size_t FindFirstNonIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nBytes);

template <typename F>
size_t CheckStamped(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nBytes,
                    F&& onBad) {
    const size_t nSectors = nBytes / key.nSectorSize;
    size_t nGood = 0;
    size_t i = 0;
    while (i < nSectors) {
        size_t nAt = i * key.nSectorSize;
        size_t nRun = FindFirstNonIntact(key, nOffset + nAt, pBuffer + nAt, nBytes - nAt);
        nGood += nRun;
        i += nRun;
        if (i >= nSectors)
            break;
        uint64_t nSectorOffset = nOffset + uint64_t(i) * key.nSectorSize;
        onBad(nSectorOffset, CheckStampedSector(key, nSectorOffset, pBuffer + i * key.nSectorSize));
        ++i;
    }
    return nGood;
}
