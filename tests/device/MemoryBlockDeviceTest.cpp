/*
 * Pins down how the in-memory block device misbehaves on request, since a test that uses it
 * depends on the exact errno, byte count and stored data. The tests arm a fault on a fresh device,
 * transfer sectors and compare the outcome. Some faults return an error or a short count; others
 * report success and give wrong data, as with wrapped addresses, flipped bits, dropped writes and
 * evicted cache contents. Random failures come from a seed and idle time from a fake clock, so the
 * results repeat.
 */
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/FakeRunClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <vector>

namespace {

// One transfer and its expected result. nBytes is what is asked for and nExpectDone what is moved,
// which is less at the end of the device or on an error.
struct FaultCase {
    const char* pszName;
    uint64_t nOffset;
    uint64_t nBytes;
    bool bWrite;
    int nExpectErrno;
    uint64_t nExpectDone;
};

// GoogleTest finds PrintTo() by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.pszName;
}

// 64 sectors; sectors 10-11 bad for reads, 20 bad for writes.
class MemoryFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MemoryFaults, TransferOutcome) {
    const FaultCase& c = GetParam();
    MemoryBlockDevice dev(64 * 512);
    // The two ranges fail in opposite directions, so the table can cross them: a write to sector
    // 10 and a read of sector 20 both succeed.
    dev.AddBadSectors(10, 2, MemoryBlockDevice::FailRead);
    dev.AddBadSectors(20, 1, MemoryBlockDevice::FailWrite);
    std::vector<uint8_t> buf(c.nBytes + 512);
    IoResult r =
        c.bWrite ? dev.Write(c.nOffset, buf.data(), c.nBytes) : dev.Read(c.nOffset, buf.data(), c.nBytes);
    EXPECT_EQ(r.nErrno, c.nExpectErrno);
    EXPECT_EQ(r.nDone, c.nExpectDone);
}

// A bad sector fails the whole transfer with nothing moved: the read of sectors 8-15 touches 10
// and 11, while the one of sectors 2-9 stops just short. The end of the device is no error:
// sectors 60-67 are clipped to 60-63, and a transfer that starts at sector 64 moves 0 bytes with
// errno 0.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryFaults,
    ::testing::Values(FaultCase{"read_good", 0, 4096, false, 0, 4096},
                      FaultCase{"read_covering_bad_fails_whole", 8 * 512, 8 * 512, false, EIO, 0},
                      FaultCase{"read_ends_right_before_bad", 2 * 512, 8 * 512, false, 0, 8 * 512},
                      FaultCase{"write_over_read_bad_is_fine", 10 * 512, 512, true, 0, 512},
                      FaultCase{"write_bad", 16 * 512, 8 * 512, true, EIO, 0},
                      FaultCase{"read_of_write_bad_is_fine", 20 * 512, 512, false, 0, 512},
                      FaultCase{"unaligned_offset", 100, 512, false, EINVAL, 0},
                      FaultCase{"crossing_end_is_clipped", 60 * 512, 8 * 512, false, 0, 4 * 512},
                      FaultCase{"past_end_moves_nothing", 64 * 512, 512, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(MemoryBlockDevice, FakeCapacityWrapsAddresses) {
    MemoryBlockDevice dev(1 << 20);
    // Only 1 MiB is real, so addresses repeat every 1 MiB: 3 MiB + 1024 lands at 1024, where the
    // read finds the data.
    dev.SetFakeCapacity(4 << 20);
    EXPECT_EQ(dev.Size(), 4u << 20);
    std::vector<uint8_t> a(512, 0xA5), b(512);
    ASSERT_TRUE(dev.Write((3 << 20) + 1024, a.data(), 512).Complete(512));
    ASSERT_TRUE(dev.Read(1024, b.data(), 512).Complete(512));
    EXPECT_EQ(a, b);
}

TEST(MemoryBlockDevice, ShortReadAtEnd) {
    MemoryBlockDevice dev(16 * 512);
    // The read covers sectors 8-15 and stops at 12, which gives 4 x 512 = 2048 bytes and no errno.
    // Only Complete() shows the shortfall.
    dev.SetShortReadAt(12 * 512);
    std::vector<uint8_t> buf(8 * 512);
    IoResult r = dev.Read(8 * 512, buf.data(), buf.size());
    EXPECT_EQ(r.nErrno, 0);
    EXPECT_EQ(r.nDone, 4u * 512);
    EXPECT_FALSE(r.Complete(buf.size()));
}

TEST(MemoryBlockDevice, VanishesAfterNTransfersAndStaysGone) {
    MemoryBlockDevice dev(16 * 512);
    // Reads and writes draw on the same count: one of each uses up the two. Flush() fails from
    // then on as well.
    dev.VanishAfter(2);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(dev.Read(0, buf.data(), 512).Complete(512));
    EXPECT_TRUE(dev.Write(512, buf.data(), 512).Complete(512));
    EXPECT_EQ(dev.Read(0, buf.data(), 512).nErrno, ENXIO);
    EXPECT_EQ(dev.Write(0, buf.data(), 512).nErrno, ENXIO);
    EXPECT_EQ(dev.Flush(), ENXIO);
}

// Test data that tells both seeds and positions apart. 251 is prime, so the values repeat only
// after 251 bytes and neighbouring sectors start differently (512 % 251 = 10). Seeds 1 to 3 shift
// the values by 7 each, so two of these patterns differ at every byte; their first bytes are 8, 15
// and 22.
std::vector<uint8_t> Pattern(uint64_t nBytes, unsigned nSeed) {
    std::vector<uint8_t> v(nBytes);
    for (uint64_t i = 0; i < nBytes; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + nSeed * 7 + 1) % 251);
    return v;
}

// Outcome (0 or errno) of each 512-byte read of sectors 1000-1099 in turn, 2000 reads.
std::vector<int> FlakyOutcomes(unsigned nSeed) {
    // A new device for each call, so nothing but the seed can change the outcomes. Each of the 100
    // sectors is read 20 times.
    MemoryBlockDevice dev(1 << 20);
    dev.AddFlakyReads(1000, 100, 30);
    dev.SetSeed(nSeed);
    std::vector<uint8_t> buf(512);
    std::vector<int> outcomes;
    for (uint64_t i = 0; i < 2000; ++i)
        outcomes.push_back(dev.Read((1000 + i % 100) * 512, buf.data(), 512).nErrno);
    return outcomes;
}

// One row per fault: what a test that uses it can rely on.
struct FAULT_ROW {
    // Also serves as the test's name, which GoogleTest limits to letters, digits and underscores.
    const char* pszName;
    std::function<void()> fnCheck;
};

void PrintTo(const FAULT_ROW& r, std::ostream* os) {
    *os << r.pszName;
}

class MemoryNewFaults : public ::testing::TestWithParam<FAULT_ROW> {};

TEST_P(MemoryNewFaults, BehaveAsDocumented) {
    // The row's lambda holds the assertions. A failed ASSERT in it returns from the lambda only,
    // but nothing follows here, so the test ends too.
    GetParam().fnCheck();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryNewFaults,
    ::testing::Values(
        FAULT_ROW{"flaky_reads_fail_at_their_rate_repeatably_and_only_in_range",
                  [] {
                      std::vector<int> outcomes = FlakyOutcomes(7);
                      int nFailed = 0;
                      for (int n : outcomes) {
                          EXPECT_TRUE(n == 0 || n == EIO);
                          nFailed += n == EIO;
                      }
                      // The bounds leave 100 either side of the expected 600, about five standard
                      // deviations for 2000 independent draws (roughly 20 each).
                      EXPECT_GT(nFailed, 500); // 30 % of 2000
                      EXPECT_LT(nFailed, 700);
                      EXPECT_EQ(FlakyOutcomes(7), outcomes) << "the same seed fails the same reads";
                      EXPECT_NE(FlakyOutcomes(8), outcomes);

                      MemoryBlockDevice dev(1 << 20);
                      // At a rate of 100 every read that touches the range fails, so its edges can
                      // be tested exactly: sectors 992-999 and 1100-1107 lie outside, 996-1003
                      // reach in.
                      dev.AddFlakyReads(1000, 100, 100);
                      std::vector<uint8_t> buf(4096);
                      EXPECT_TRUE(dev.Read(992 * 512, buf.data(), 8 * 512).Complete(8 * 512))
                          << "ends before";
                      EXPECT_TRUE(dev.Read(1100 * 512, buf.data(), 4096).Complete(4096)) << "starts after";
                      EXPECT_EQ(dev.Read(996 * 512, buf.data(), 4096).nErrno, EIO) << "reaches into it";
                      EXPECT_TRUE(dev.Write(1000 * 512, buf.data(), 4096).Complete(4096)) << "writes work";
                  }},
        FAULT_ROW{"flipped_sectors_differ_in_one_bit_the_same_each_read",
                  [] {
                      MemoryBlockDevice dev(1 << 20);
                      // Sectors 15-19 out of the 10-29 written below, so there are clean sectors
                      // on both sides of the flipped ones.
                      dev.AddBitFlips(15, 5);
                      const std::vector<uint8_t> written = Pattern(20 * 512, 3);
                      ASSERT_TRUE(
                          dev.Write(10 * 512, written.data(), written.size()).Complete(written.size()));
                      std::vector<uint8_t> first(written.size()), second(written.size());
                      ASSERT_TRUE(dev.Read(10 * 512, first.data(), first.size()).Complete(first.size()));
                      ASSERT_TRUE(dev.Read(10 * 512, second.data(), second.size()).Complete(second.size()));
                      EXPECT_EQ(first, second);
                      for (uint64_t s = 10; s < 30; ++s) {
                          int nBits = 0;
                          // Bytes are indexed from sector 10, where the transfer began. XOR leaves
                          // a 1 for each changed bit; its result is a signed int, and
                          // std::popcount takes unsigned types only, hence the cast.
                          for (uint64_t i = (s - 10) * 512; i < (s - 9) * 512; ++i)
                              nBits += std::popcount(static_cast<unsigned>(first[i] ^ written[i]));
                          EXPECT_EQ(nBits, s >= 15 && s < 20 ? 1 : 0) << "sector " << s;
                      }
                      EXPECT_TRUE(std::equal(written.begin(), written.end(), dev.Data().begin() + 10 * 512))
                          << "the stored data is as written";
                      // A read of a single sector flips the same bit as the long read did.
                      std::vector<uint8_t> one(512);
                      // Sector 17 is the eighth of the long read, hence the 7 * 512 into it.
                      ASSERT_TRUE(dev.Read(17 * 512, one.data(), 512).Complete(512));
                      EXPECT_TRUE(std::equal(one.begin(), one.end(), first.begin() + 7 * 512));
                  }},
        FAULT_ROW{"silent_read_only_acknowledges_writes_it_does_not_store",
                  [] {
                      MemoryBlockDevice dev(1 << 20);
                      // The limit counts bytes over all writes: a takes 3072 of the 4096, b gets
                      // the last 1024, and c is acknowledged with nothing stored.
                      dev.SetStopStoringAfter(4096);
                      const std::vector<uint8_t> a = Pattern(3072, 1), b = Pattern(2048, 2),
                                                 c = Pattern(1024, 3);
                      EXPECT_TRUE(dev.Write(0, a.data(), a.size()).Complete(a.size()));
                      // Crosses the line after 1024 bytes: sectors 10-11 stored, 12-13 not.
                      EXPECT_TRUE(dev.Write(10 * 512, b.data(), b.size()).Complete(b.size()));
                      EXPECT_TRUE(dev.Write(0, c.data(), c.size()).Complete(c.size()));
                      std::vector<uint8_t> got(16 * 512);
                      ASSERT_TRUE(dev.Read(0, got.data(), got.size()).Complete(got.size()));
                      EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin())) << "the old data, not c";
                      EXPECT_TRUE(std::equal(b.begin(), b.begin() + 1024, got.begin() + 10 * 512));
                      // Sectors 12-13 were acknowledged but still read as zeros, like 14-15, which
                      // were not written at all.
                      EXPECT_TRUE(
                          std::all_of(got.begin() + 12 * 512, got.end(), [](uint8_t x) { return x == 0; }));
                  }},
        FAULT_ROW{"slc_cache_takes_a_burst_fast_then_sleeps_and_refills_when_idle",
                  [] {
                      CFakeRunClock clock;
                      MemoryBlockDevice dev(8 << 20);
                      // 2 MiB go in at full speed; beyond that each MiB costs 10000 us, and half a
                      // MiB 5000.
                      dev.SetSlcCache(2 << 20, 10000, clock);
                      std::vector<uint8_t> buf(1 << 20);
                      // Writes go to offset 0 each time, so it is the bytes written that use up
                      // the cache, not the addresses touched.
                      auto write = [&](uint64_t nBytes) {
                          EXPECT_TRUE(dev.Write(0, buf.data(), nBytes).Complete(nBytes));
                      };
                      write(1 << 20);
                      write(1 << 20);
                      EXPECT_EQ(dev.SlcSleptUs(), 0u);
                      write(1 << 20);
                      EXPECT_EQ(dev.SlcSleptUs(), 10000u);
                      EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(10)) << "slept on the given clock";
                      clock.Advance(std::chrono::milliseconds(999)); // not idle long enough
                      write(512 << 10);
                      EXPECT_EQ(dev.SlcSleptUs(), 15000u);
                      // A full second without writes refills the cache. The next 2 MiB are free
                      // again, and only the third MiB adds 10000 us, from 15000 to 25000.
                      clock.Advance(std::chrono::seconds(1));
                      write(1 << 20);
                      write(1 << 20);
                      EXPECT_EQ(dev.SlcSleptUs(), 15000u) << "a full burst again";
                      write(1 << 20);
                      EXPECT_EQ(dev.SlcSleptUs(), 25000u);
                  }}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A write cache in front of a fake card, whole or for writes past the real size only.
enum class EHolds { A, B, Zeros };

struct CACHE_CASE {
    const char* pszName;
    // Past the real size, writes are dropped and read back as zeros; otherwise addresses wrap
    // round to the start.
    bool bLimbo;
    // The cache holds only writes past the real size, so low writes cannot push them out.
    bool bBeyondOnly;
    EHolds eAfterLowWrites;  // at real size + x, once the cache's size was written below the end
    EHolds eAfterHighWrites; // ... and then past the end
};

void PrintTo(const CACHE_CASE& c, std::ostream* os) {
    *os << c.pszName;
}

class MemoryCache : public ::testing::TestWithParam<CACHE_CASE> {};

TEST_P(MemoryCache, ServesRecentWritesUntilEvicted) {
    const CACHE_CASE& c = GetParam();
    // The real size is a multiple of 1 MiB, so with a wrapping card kReal + kX and kX are the same
    // place. fill is twice the cache, enough to evict whatever it held.
    constexpr uint64_t kReal = 4 << 20, kCache = 512 << 10, kX = 64 << 10, kLen = 4096;
    MemoryBlockDevice dev(kReal);
    if (c.bLimbo)
        dev.SetLimbo(16 << 20);
    else
        dev.SetFakeCapacity(16 << 20);
    if (c.bBeyondOnly)
        dev.SetWriteCacheBeyondEnd(kCache);
    else
        dev.SetWriteCache(kCache);
    const std::vector<uint8_t> a = Pattern(kLen, 1), b = Pattern(kLen, 2), zeros(kLen, 0),
                               fill(2 * kCache, 0x5A);
    auto readAt = [&](uint64_t nOffset) {
        std::vector<uint8_t> v(kLen);
        EXPECT_TRUE(dev.Read(nOffset, v.data(), kLen).Complete(kLen));
        return v;
    };
    auto expected = [&](EHolds e) { return e == EHolds::A ? a : e == EHolds::B ? b : zeros; };

    // The order matters: b is written last, so on a wrapping card the shared place ends up holding
    // b, and reading a from the high address shows that the cache answered.
    ASSERT_TRUE(dev.Write(kReal + kX, a.data(), kLen).Complete(kLen));
    ASSERT_TRUE(dev.Write(kX, b.data(), kLen).Complete(kLen));
    EXPECT_EQ(readAt(kReal + kX), a) << "served from the cache";
    EXPECT_EQ(readAt(kX), b);
    // Fills 1-2 MiB, clear of kX, so the later read of b still holds.
    ASSERT_TRUE(dev.Write(1 << 20, fill.data(), fill.size()).Complete(fill.size()));
    EXPECT_EQ(readAt(kReal + kX), expected(c.eAfterLowWrites));
    // Covers 6-7 MiB, which wraps to 2-3 MiB and so also misses kX. These writes lie past the end
    // and evict a from either kind of cache.
    ASSERT_TRUE(dev.Write(kReal + (2 << 20), fill.data(), fill.size()).Complete(fill.size()));
    EXPECT_EQ(readAt(kReal + kX), expected(c.eAfterHighWrites));
    EXPECT_EQ(readAt(kX), b);
}

// Once a is evicted, the high address shows what the card itself has: b when it wraps, zeros in
// limbo. For beyond_end_wrap the final B also shows that evicting a does not put it back over b.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryCache,
    ::testing::Values(CACHE_CASE{"whole_card_wrap", false, false, EHolds::B, EHolds::B},
                      CACHE_CASE{"whole_card_limbo", true, false, EHolds::Zeros, EHolds::Zeros},
                      CACHE_CASE{"beyond_end_wrap", false, true, EHolds::A, EHolds::B},
                      CACHE_CASE{"beyond_end_limbo", true, true, EHolds::A, EHolds::Zeros}),
    [](const auto& info) { return std::string(info.param.pszName); });

} // namespace
