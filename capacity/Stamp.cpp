#include "capacity/Stamp.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <unistd.h>

namespace {

// The fill is a Weyl sequence passed through one xor-shift: every 64-bit word is computed from
// its index alone, so the loops below have no carried dependency and vectorise, and no two
// sectors (or runs) share a word sequence because the start and step come from a strong mix of
// offset and salt.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline uint64_t Mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

struct SECTOR_SEED {
    uint64_t nStart;
    uint64_t nStep;
};

inline SECTOR_SEED SeedOf(const STAMP_KEY& key, uint64_t nOffset) {
    uint64_t a = Mix64(nOffset ^ key.nSalt);
    return {a, Mix64(a + kGolden) | 1};
}

inline uint64_t LoadWord(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline void StoreWord(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Hot loops: one build for AVX2 machines and one for any x86-64; the loader picks at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VORNIK_STAMP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VORNIK_STAMP_CLONES
#endif

VORNIK_STAMP_CLONES
void FillWords(uint64_t* pWords, size_t nWords, uint64_t nStart, uint64_t nStep) {
    for (size_t i = 0; i < nWords; ++i) {
        uint64_t x = nStart + i * nStep;
        pWords[i] = x ^ (x >> 29);
    }
}

VORNIK_STAMP_CLONES
uint64_t DiffWords(const uint64_t* pWords, size_t nWords, uint64_t nStart, uint64_t nStep) {
    uint64_t nDiff = 0;
    for (size_t i = 0; i < nWords; ++i) {
        uint64_t x = nStart + i * nStep;
        nDiff |= pWords[i] ^ (x ^ (x >> 29));
    }
    return nDiff;
}

inline uint64_t FillWord(const SECTOR_SEED& s, size_t i) {
    uint64_t x = s.nStart + i * s.nStep;
    return x ^ (x >> 29);
}

// Bits in which the sector differs from the stamp of nOffset, counting stops past nLimit.
uint32_t FlippedBits(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector, uint32_t nLimit) {
    SECTOR_SEED s = SeedOf(key, nOffset);
    uint32_t nBits =
        std::popcount(LoadWord(pSector) ^ nOffset) + std::popcount(LoadWord(pSector + 8) ^ key.nSalt);
    for (size_t i = 2; i < key.nSectorSize / 8 && nBits <= nLimit; ++i)
        nBits += std::popcount(LoadWord(pSector + i * 8) ^ FillWord(s, i));
    return nBits;
}

// Buffers from the device layer are 4096-aligned; anything else goes through a copy so the hot
// loops may treat the bytes as words.
bool WordAligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(uint64_t) == 0;
}

} // namespace

uint64_t MakeStampSalt() {
    std::random_device rd;
    uint64_t n = (uint64_t(rd()) << 32) ^ rd();
    n ^= Mix64(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(::getpid()));
    return n ? n : kGolden;
}

void FillStamped(const STAMP_KEY& key, uint64_t nOffset, uint8_t* pBuffer, size_t nBytes) {
    const size_t nWords = key.nSectorSize / 8;
    for (size_t nAt = 0; nAt + key.nSectorSize <= nBytes; nAt += key.nSectorSize) {
        uint64_t nSector = nOffset + nAt;
        SECTOR_SEED s = SeedOf(key, nSector);
        uint8_t* p = pBuffer + nAt;
        if (WordAligned(p) && std::endian::native == std::endian::little) {
            FillWords(reinterpret_cast<uint64_t*>(p), nWords, s.nStart, s.nStep);
        } else {
            for (size_t i = 0; i < nWords; ++i)
                StoreWord(p + i * 8, FillWord(s, i));
        }
        StoreWord(p, nSector);
        StoreWord(p + 8, key.nSalt);
    }
}

bool IsStampIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector) {
    if (LoadWord(pSector) != nOffset || LoadWord(pSector + 8) != key.nSalt)
        return false;
    SECTOR_SEED s = SeedOf(key, nOffset);
    const size_t nWords = key.nSectorSize / 8;
    if (WordAligned(pSector) && std::endian::native == std::endian::little) {
        // Words 0 and 1 were checked above; start the run at word 2 of the same sequence.
        return DiffWords(reinterpret_cast<const uint64_t*>(pSector) + 2, nWords - 2, s.nStart + 2 * s.nStep,
                         s.nStep) == 0;
    }
    for (size_t i = 2; i < nWords; ++i)
        if (LoadWord(pSector + i * 8) != FillWord(s, i))
            return false;
    return true;
}

size_t FindFirstNonIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nBytes) {
    const size_t nSectors = nBytes / key.nSectorSize;
    for (size_t i = 0; i < nSectors; ++i)
        if (!IsStampIntact(key, nOffset + uint64_t(i) * key.nSectorSize, pBuffer + i * key.nSectorSize))
            return i;
    return nSectors;
}

STAMP_CHECK CheckStampedSector(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector) {
    STAMP_CHECK r;
    if (IsStampIntact(key, nOffset, pSector))
        return r;
    const uint32_t nLimit = kStampChangedBitsPer512 * (key.nSectorSize / 512);
    uint32_t nBits = FlippedBits(key, nOffset, pSector, nLimit);
    if (nBits <= nLimit) {
        r.eState = EStampState::Changed;
        r.nFlippedBits = nBits;
        return r;
    }
    // Another sector's stamp of this run: the header must name a sector-aligned offset and carry
    // the salt, and the fill must be that offset's (a few flipped bits allowed, as above).
    uint64_t nOther = LoadWord(pSector);
    if (LoadWord(pSector + 8) == key.nSalt && nOther % key.nSectorSize == 0 &&
        FlippedBits(key, nOther, pSector, nLimit) <= nLimit) {
        r.eState = EStampState::Overwritten;
        r.nFoundOffset = nOther;
        return r;
    }
    r.eState = EStampState::Lost;
    return r;
}
