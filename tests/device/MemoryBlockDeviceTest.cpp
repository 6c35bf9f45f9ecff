#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

struct FaultCase {
    const char* pszName;
    uint64_t nOffset;
    uint64_t nBytes;
    bool bWrite;
    int nExpectErrno;
    uint64_t nExpectDone;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.pszName;
}

// 64 sectors; sectors 10-11 bad for reads, 20 bad for writes.
class MemoryFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MemoryFaults, TransferOutcome) {
    const FaultCase& c = GetParam();
    MemoryBlockDevice dev(64 * 512);
    dev.AddBadSectors(10, 2, MemoryBlockDevice::FailRead);
    dev.AddBadSectors(20, 1, MemoryBlockDevice::FailWrite);
    std::vector<uint8_t> buf(c.nBytes + 512);
    IoResult r =
        c.bWrite ? dev.Write(c.nOffset, buf.data(), c.nBytes) : dev.Read(c.nOffset, buf.data(), c.nBytes);
    EXPECT_EQ(r.nErrno, c.nExpectErrno);
    EXPECT_EQ(r.nDone, c.nExpectDone);
}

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
    dev.SetFakeCapacity(4 << 20);
    EXPECT_EQ(dev.Size(), 4u << 20);
    std::vector<uint8_t> a(512, 0xA5), b(512);
    ASSERT_TRUE(dev.Write((3 << 20) + 1024, a.data(), 512).Complete(512));
    ASSERT_TRUE(dev.Read(1024, b.data(), 512).Complete(512));
    EXPECT_EQ(a, b);
}

TEST(MemoryBlockDevice, ShortReadAtEnd) {
    MemoryBlockDevice dev(16 * 512);
    dev.SetShortReadAt(12 * 512);
    std::vector<uint8_t> buf(8 * 512);
    IoResult r = dev.Read(8 * 512, buf.data(), buf.size());
    EXPECT_EQ(r.nErrno, 0);
    EXPECT_EQ(r.nDone, 4u * 512);
    EXPECT_FALSE(r.Complete(buf.size()));
}

TEST(MemoryBlockDevice, VanishesAfterNTransfersAndStaysGone) {
    MemoryBlockDevice dev(16 * 512);
    dev.VanishAfter(2);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(dev.Read(0, buf.data(), 512).Complete(512));
    EXPECT_TRUE(dev.Write(512, buf.data(), 512).Complete(512));
    EXPECT_EQ(dev.Read(0, buf.data(), 512).nErrno, ENXIO);
    EXPECT_EQ(dev.Write(0, buf.data(), 512).nErrno, ENXIO);
    EXPECT_EQ(dev.Flush(), ENXIO);
}

} // namespace
