#include "device/TransferQueue.h"

#include "tests/support/FakeRunClock.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Transfers go to the device one at a time in the order handed in, each timed on the run's
// clock; what the device did comes back with them, failures included.
TEST(TransferQueue, DoesTransfersInOrderAndTimesEachOnTheRunsClock) {
    MemoryBlockDevice dev(1 << 20);
    dev.AddBadSectors(1024, 1, MemoryBlockDevice::FailRead);
    CFakeRunClock clock;
    CRunControl control(clock);
    std::vector<uint64_t> order;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nBytes) {
        order.push_back(nOffset);
        clock.Advance(std::chrono::milliseconds(nBytes / 4096)); // 1 ms per 4 KiB
    });
    AlignedBuffer a(64 << 10), b(64 << 10), c(64 << 10);
    std::memset(a.data(), 0x5A, a.size());
    {
        CTransferQueue queue(dev, control);
        queue.Submit(true, 0, a.data(), a.size());
        queue.Submit(false, 0, b.data(), b.size());
        queue.Submit(false, 512 << 10, c.data(), c.size()); // holds the unreadable sector
        EXPECT_EQ(queue.Pending(), 3u);
        const CTransferQueue::DONE w = queue.Collect();
        const CTransferQueue::DONE r = queue.Collect();
        const CTransferQueue::DONE bad = queue.Collect();
        EXPECT_EQ(queue.Pending(), 0u);
        EXPECT_TRUE(w.result.Complete(a.size()));
        EXPECT_TRUE(r.result.Complete(b.size()));
        EXPECT_FALSE(bad.result.Complete(c.size()));
        EXPECT_NE(bad.result.nErrno, 0);
        EXPECT_DOUBLE_EQ(w.dSeconds, 0.016);
        EXPECT_DOUBLE_EQ(r.dSeconds, 0.016);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 0, 512 << 10}));
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
}

// A stop request lets the transfer at the device finish and skips the ones behind it: nothing
// is written after the stop.
TEST(TransferQueue, SkipsWhatHasNotBegunOnceTheRunIsToldToStop) {
    MemoryBlockDevice dev(1 << 20);
    CRunControl control;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t) { control.RequestStop(); });
    AlignedBuffer a(4096), b(4096);
    CTransferQueue queue(dev, control);
    queue.Submit(true, 0, a.data(), a.size());
    queue.Submit(true, 4096, b.data(), b.size());
    const CTransferQueue::DONE first = queue.Collect();
    const CTransferQueue::DONE second = queue.Collect();
    EXPECT_FALSE(first.bSkipped);
    EXPECT_TRUE(first.result.Complete(a.size()));
    EXPECT_TRUE(second.bSkipped);
    EXPECT_EQ(second.result.nDone, 0u);
    EXPECT_EQ(dev.WriteCount(), 1u);
}

} // namespace
