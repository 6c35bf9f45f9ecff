#include "capacity/Stamp.h"

#include "device/Journal.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <unistd.h>

namespace {

// The fill is a Weyl sequence passed through one xor-shift: every 64-bit word is computed from
// its index alone, so the loops below have no carried dependency and vectorise. The start comes
// from a strong mix of offset and salt, so no two sectors (or runs) share a word sequence; the
// step is the run's own (from the salt alone), which keeps the work per sector to one mix.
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
    return {Mix64(nOffset ^ key.nSalt), Mix64(key.nSalt + kGolden) | 1};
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

inline uint64_t FillWord(const SECTOR_SEED& s, size_t i) {
    uint64_t x = s.nStart + i * s.nStep;
    return x ^ (x >> 29);
}

// Hot loops, over whole buffers so the per-sector work stays inline: one build for AVX-512, one for
// AVX2 and one for any x86-64; the loader picks at start. They use the compiler's vector types
// because the release build's -O2 does not vectorise them by itself, and scalar they run at a
// fraction of memory speed. Words are handled in the machine's order, so these serve
// little-endian machines; others take the word-by-word path.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VORNIK_STAMP_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VORNIK_STAMP_CLONES
#endif

// The vector helpers below are inlined into the loops; no vector crosses a real call, so the
// warning that such calls would differ between the builds does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef uint64_t U64X8 __attribute__((vector_size(64)));
constexpr size_t kLanes = 8;

// Fill words 0 .. 7 of a sector, before scrambling.
inline U64X8 FirstLanes(const SECTOR_SEED& s) {
    U64X8 x;
    for (size_t i = 0; i < kLanes; ++i)
        x[i] = s.nStart + i * s.nStep;
    return x;
}

inline U64X8 Scramble(U64X8 x) {
    return x ^ (x >> 29);
}

// What the check expects in a sector's first eight words: the header, then fill words 2 .. 7.
inline U64X8 HeadLanes(U64X8 fill, uint64_t nOffset, uint64_t nSalt) {
    fill[0] = nOffset;
    fill[1] = nSalt;
    return fill;
}

VORNIK_STAMP_CLONES
void FillSectors(const STAMP_KEY& key, uint64_t nOffset, uint8_t* pBuffer, size_t nSectors) {
    const size_t nWords = key.nSectorSize / 8;
    for (size_t k = 0; k < nSectors; ++k) {
        const uint64_t nSector = nOffset + uint64_t(k) * key.nSectorSize;
        const SECTOR_SEED s = SeedOf(key, nSector);
        uint8_t* p = pBuffer + k * key.nSectorSize;
        U64X8 x = FirstLanes(s);
        const U64X8 step = U64X8{} + kLanes * s.nStep;
        size_t i = 0;
#pragma GCC unroll 8
        for (; i + kLanes <= nWords; i += kLanes, x += step) {
            U64X8 v = Scramble(x);
            std::memcpy(p + i * 8, &v, sizeof v);
        }
        for (; i < nWords; ++i)
            StoreWord(p + i * 8, FillWord(s, i));
        // The header replaces fill words 0 and 1.
        StoreWord(p, nSector);
        StoreWord(p + 8, key.nSalt);
    }
}

// Bits in which the sector at nSector differs from its stamp, ORed together word by word
// (zero when it holds exactly its stamp).
inline U64X8 SectorDiff(const STAMP_KEY& key, uint64_t nSector, const uint8_t* p, size_t nWords) {
    const SECTOR_SEED s = SeedOf(key, nSector);
    U64X8 x = FirstLanes(s);
    const U64X8 step = U64X8{} + kLanes * s.nStep;
    U64X8 diff{};
    size_t i = 0;
#pragma GCC unroll 8
    for (; i + kLanes <= nWords; i += kLanes, x += step) {
        U64X8 w;
        std::memcpy(&w, p + i * 8, sizeof w);
        diff |= w ^ (i == 0 ? HeadLanes(Scramble(x), nSector, key.nSalt) : Scramble(x));
    }
    for (; i < nWords; ++i)
        diff[0] |= LoadWord(p + i * 8) ^ (i < 2 ? (i == 0 ? nSector : key.nSalt) : FillWord(s, i));
    return diff;
}

inline bool AnyBits(const U64X8& v) {
    uint64_t n = 0;
    for (size_t j = 0; j < kLanes; ++j)
        n |= v[j];
    return n != 0;
}

VORNIK_STAMP_CLONES
size_t CountIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nSectors) {
    const size_t nWords = key.nSectorSize / 8;
    // Sectors are checked in groups and the group's differences gathered before one test: damage
    // is rare, and a test per sector costs as much as the sector's own comparison.
    constexpr size_t kGroup = 8;
    size_t k = 0;
    for (; k + kGroup <= nSectors; k += kGroup) {
        U64X8 diff{};
        for (size_t g = 0; g < kGroup; ++g)
            diff |= SectorDiff(key, nOffset + uint64_t(k + g) * key.nSectorSize,
                               pBuffer + (k + g) * key.nSectorSize, nWords);
        if (AnyBits(diff))
            break;
    }
    for (; k < nSectors; ++k)
        if (AnyBits(SectorDiff(key, nOffset + uint64_t(k) * key.nSectorSize, pBuffer + k * key.nSectorSize,
                               nWords)))
            return k;
    return nSectors;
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

} // namespace

uint64_t MakeStampSalt() {
    std::random_device rd;
    // A journal proves its disk by the salt in the sectors a run wrote: one of few set bits could
    // be mistaken for zeros, so those are drawn again.
    for (;;) {
        uint64_t n = (uint64_t(rd()) << 32) ^ rd();
        n ^= Mix64(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   uint64_t(::getpid()));
        if (IsStrongSalt(n))
            return n;
    }
}

void FillStamped(const STAMP_KEY& key, uint64_t nOffset, uint8_t* pBuffer, size_t nBytes) {
    const size_t nSectors = nBytes / key.nSectorSize;
    if constexpr (std::endian::native == std::endian::little) {
        FillSectors(key, nOffset, pBuffer, nSectors);
        return;
    }
    const size_t nWords = key.nSectorSize / 8;
    for (size_t k = 0; k < nSectors; ++k) {
        const uint64_t nSector = nOffset + uint64_t(k) * key.nSectorSize;
        const SECTOR_SEED s = SeedOf(key, nSector);
        uint8_t* p = pBuffer + k * key.nSectorSize;
        for (size_t i = 2; i < nWords; ++i)
            StoreWord(p + i * 8, FillWord(s, i));
        StoreWord(p, nSector);
        StoreWord(p + 8, key.nSalt);
    }
}

bool IsStampIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pSector) {
    return FindFirstNonIntact(key, nOffset, pSector, key.nSectorSize) == 1;
}

size_t FindFirstNonIntact(const STAMP_KEY& key, uint64_t nOffset, const uint8_t* pBuffer, size_t nBytes) {
    const size_t nSectors = nBytes / key.nSectorSize;
    if constexpr (std::endian::native == std::endian::little)
        return CountIntact(key, nOffset, pBuffer, nSectors);
    for (size_t k = 0; k < nSectors; ++k) {
        const uint64_t nSector = nOffset + uint64_t(k) * key.nSectorSize;
        const uint8_t* p = pBuffer + k * key.nSectorSize;
        if (FlippedBits(key, nSector, p, 0) != 0)
            return k;
    }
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
