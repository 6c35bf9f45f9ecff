/*
 * Stamps a sector with FillStamped, damages it in a known way, and has CheckStampedSector name
 * what is left: good, changed, overwritten by the stamp of another offset, or lost. Each table
 * case starts from a fresh stamp, so no damage carries over to the next. CheckStamped then does
 * the same over 64 sectors in one call, returning the count of good sectors and handing the others
 * to a callback.
 */
#include "capacity/Stamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// What a sector read back holds, and what the check must call it.
struct STAMP_CASE {
    const char* pszName;
    uint32_t nSectorSize;
    void (*fnDamage)(std::vector<uint8_t>& sector, const STAMP_KEY& key, uint64_t nOffset);
    EStampState eExpected;
    // Compared only when eExpected is Overwritten; the 0 in the other cases is a filler that no
    // check reads.
    uint64_t nExpectedFound;
};

constexpr uint64_t kAt = 7 * 4096; // sector-aligned for both sizes

// Flips exactly n bits for the counts used here: 37 shares no factor with a power-of-two sector
// size, so the bytes hit stay distinct. In 512 bytes, i = 13 hits byte 501 and i = 14 wraps to
// byte 26, so neither 16 nor 17 flips touch the first 16 bytes.
void FlipBits(std::vector<uint8_t>& s, int n) {
    for (int i = 0; i < n; ++i)
        s[(i * 37 + 20) % s.size()] ^= uint8_t(1u << (i % 8));
}

const STAMP_CASE kCases[] = {
    {"intact", 512, [](auto&, auto&, uint64_t) {}, EStampState::Good, 0},
    {"one flipped bit in the fill", 512, [](auto& s, auto&, uint64_t) { s[300] ^= 0x10; },
     EStampState::Changed, 0},
    {"flipped bit in the offset word", 512, [](auto& s, auto&, uint64_t) { s[2] ^= 0x01; },
     EStampState::Changed, 0},
    {"16 flipped bits: still changed", 512, [](auto& s, auto&, uint64_t) { FlipBits(s, 16); },
     EStampState::Changed, 0},
    {"17 flipped bits in 512 bytes: lost", 512, [](auto& s, auto&, uint64_t) { FlipBits(s, 17); },
     EStampState::Lost, 0},
    {"100 flipped bits in 4096 bytes: changed", 4096, [](auto& s, auto&, uint64_t) { FlipBits(s, 100); },
     EStampState::Changed, 0},
    {"zeros", 512, [](auto& s, auto&, uint64_t) { std::fill(s.begin(), s.end(), 0); }, EStampState::Lost, 0},
    {"0xFF", 4096, [](auto& s, auto&, uint64_t) { std::fill(s.begin(), s.end(), 0xFF); }, EStampState::Lost,
     0},
    {"stamp of sector 0", 512, [](auto& s, auto& k, uint64_t) { FillStamped(k, 0, s.data(), s.size()); },
     EStampState::Overwritten, 0},
    {"stamp of a far offset with a flipped bit", 4096,
     [](auto& s, auto& k, uint64_t) {
         // 32 GiB, an offset that needs more than 32 bits, so a found offset cut to 32 bits would
         // come back as 0 and fail.
         FillStamped(k, 1ull << 35, s.data(), s.size());
         s[1000] ^= 4;
     },
     EStampState::Overwritten, 1ull << 35},
    {"another run's stamp of this offset", 512,
     [](auto& s, auto& k, uint64_t n) {
         STAMP_KEY other = k;
         // One differing salt bit is enough: the offset is right, yet the sector must not pass as
         // this run's.
         other.nSalt ^= 1;
         FillStamped(other, n, s.data(), s.size());
     },
     EStampState::Lost, 0},
    {"right header, fill of another offset", 512,
     [](auto& s, auto& k, uint64_t n) {
         FillStamped(k, n + 512, s.data(), s.size());
         // Only the first 8 bytes, the offset word, are made right; all that follows still belongs
         // to the next sector's stamp, so the offset word alone must not decide.
         std::memcpy(s.data(), &n, 8);
     },
     EStampState::Lost, 0},
    {"header kept, fill zeroed", 512, [](auto& s, auto&, uint64_t) { std::fill(s.begin() + 16, s.end(), 0); },
     EStampState::Lost, 0},
};

TEST(Stamp, ClassifiesWhatComesBack) {
    for (const STAMP_CASE& c : kCases) {
        SCOPED_TRACE(c.pszName);
        STAMP_KEY key{0x1234567890ABCDEFull, c.nSectorSize};
        std::vector<uint8_t> s(c.nSectorSize);
        FillStamped(key, kAt, s.data(), s.size());
        c.fnDamage(s, key, kAt);
        STAMP_CHECK r = CheckStampedSector(key, kAt, s.data());
        EXPECT_EQ(int(r.eState), int(c.eExpected));
        if (c.eExpected == EStampState::Overwritten) {
            EXPECT_EQ(r.nFoundOffset, c.nExpectedFound);
        }
    }
}

// A buffer of many sectors: the bulk check reports exactly the damaged sectors, the same whether
// the buffer is word-aligned or not.
TEST(Stamp, BufferCheckFindsExactlyTheDamagedSectors) {
    for (size_t nShift : {size_t(0), size_t(3)}) {
        STAMP_KEY key{MakeStampSalt(), 512};
        // The 8 spare bytes leave room for the shift of 3 without running past the end.
        std::vector<uint8_t> store(64 * 512 + 8);
        uint8_t* p = store.data() + nShift;
        FillStamped(key, 1 << 20, p, 64 * 512);
        // Taken before the damage, so the comparisons at the end see untouched stamps.
        std::vector<uint8_t> copy(p, p + 64 * 512);
        FillStamped(key, 0, p + 5 * 512, 512); // sector 5 holds offset 0's stamp
        std::memset(p + 63 * 512, 0, 512);     // last sector lost
        p[40 * 512 + 100] ^= 1;                // sector 40 changed
        std::vector<std::pair<uint64_t, STAMP_CHECK>> bad;
        size_t nGood = CheckStamped(key, 1 << 20, p, 64 * 512,
                                    [&](uint64_t n, const STAMP_CHECK& c) { bad.emplace_back(n, c); });
        EXPECT_EQ(nGood, 61u);
        // ASSERT, since the lines below index bad[0] to bad[2]. They expect ascending offsets
        // (sectors 5, 40, 63), not the order in which the damage was done.
        ASSERT_EQ(bad.size(), 3u);
        // The callback gets the offset on the card, not in the buffer: 1048576 + 2560 = 1051136.
        EXPECT_EQ(bad[0].first, (1u << 20) + 5 * 512);
        EXPECT_EQ(int(bad[0].second.eState), int(EStampState::Overwritten));
        EXPECT_EQ(bad[0].second.nFoundOffset, 0u);
        EXPECT_EQ(int(bad[1].second.eState), int(EStampState::Changed));
        EXPECT_EQ(bad[1].second.nFlippedBits, 1u);
        EXPECT_EQ(int(bad[2].second.eState), int(EStampState::Lost));
        // The fill is not a repeat: no two sectors (nor two halves of one) share bytes.
        EXPECT_NE(std::memcmp(copy.data() + 16, copy.data() + 512 + 16, 496), 0);
        // Bytes 16-263 against 264-511: the two equal halves of what follows the 16-byte header.
        EXPECT_NE(std::memcmp(copy.data() + 16, copy.data() + 264, 248), 0);
    }
}

TEST(Stamp, SaltsDifferBetweenRuns) {
    EXPECT_NE(MakeStampSalt(), MakeStampSalt());
}

} // namespace
