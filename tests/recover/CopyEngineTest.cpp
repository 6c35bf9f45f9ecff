/*
 * Runs CopyThreadProc from an in-memory disk into a real file descriptor and checks its result
 * code, the bytes written, the size of each device transfer and the progress shown at that moment.
 * NoiseDisk supplies the contents; Copy does one run and gathers the outcome in a COPY_RUN. The
 * write failure case calls the engine directly, as it needs a destination that refuses data.
 */
#include "recover/CopyEngine.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace {

Bytes ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct COPY_RUN {
    int nCode;
    Bytes written;
    std::vector<uint64_t> reads;
    // Sampled as each transfer happens, so a value covers only the steps before it: three equal
    // steps give 0, 33 and 66.
    std::vector<int> percents;
};

COPY_RUN Copy(MemoryBlockDevice& dev, uint64_t nOffset, uint64_t nSize) {
    CTempDir dir;
    std::string strDest = dir.File("out.jpg");
    int fd = ::open(strDest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    COPY_RUN run;
    CRunControl control;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t n) {
        run.reads.push_back(n);
        run.percents.push_back(control.Progress().nPercent);
    });
    CopyParams params;
    params.hDest = fd;
    params.nOffset = nOffset;
    params.nSize = nSize;
    run.nCode = CopyThreadProc(params, dev, control);
    ::close(fd);
    run.written = ReadFile(strDest);
    // The hook holds references to run and control, which are local to this call, while dev lives
    // on in the caller.
    dev.SetTransferHook(nullptr);
    return run;
}

MemoryBlockDevice NoiseDisk(uint64_t nSize, uint32_t nSector) {
    MemoryBlockDevice dev(nSize, nSector);
    // The fixed seed repeats the same bytes in each run, and noise makes data copied from a wrong
    // offset show up in the comparison.
    std::mt19937 rng(11);
    for (auto& by : dev.Data())
        by = static_cast<uint8_t>(rng());
    return dev;
}

// Reads are whole sectors of the disk's own size, in steps of 256 KiB; exactly the image's
// bytes land in the file, also when they start inside a sector (a deep scan's finds).
TEST(CopyEngineTest, CopiesExactBytesInWholeSectorSteps) {
    struct {
        uint32_t nSector;
        uint64_t nOffset;
        uint64_t nSize;
        std::vector<uint64_t> reads;
        std::vector<int> percents;
    } cases[] = {
        {512, 4096, 1000, {1024}, {0}},
        {512, 512, 262144 + 1, {262144, 512}, {0, 99}},
        {512, 0, 3 * 262144, {262144, 262144, 262144}, {0, 33, 66}},
        {4096, 8192, 1000, {4096}, {0}},
        {4096, 4096, 262144 + 5000, {262144, 8192}, {0, 98}},
        {512, 1024, 0, {}, {}},
        {512, 4096 + 100, 1000, {1536}, {0}},
        {512, 513, 262144, {262144, 512}, {0, 99}},
        {4096, 3 * 4096 + 4095, 10, {8192}, {0}},
        {4096, 4096 + 1, 262144 + 5000, {262144, 8192}, {0, 98}},
    };
    // Read sizes count from the start of the sector that holds nOffset: 4196 lies 100 bytes into
    // its sector, so 100 + 1000 bytes round up to 1536. With offset 513 the first step of 262144
    // bytes yields 262143 of the image's 262144, hence 99 percent at the second read.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nSector << "-byte sectors, " << c.nSize << " bytes");
        auto dev = NoiseDisk(2 * 1024 * 1024, c.nSector);
        COPY_RUN run = Copy(dev, c.nOffset, c.nSize);
        EXPECT_EQ(run.nCode, 0);
        EXPECT_EQ(run.reads, c.reads);
        EXPECT_EQ(run.percents, c.percents);
        EXPECT_TRUE(run.written ==
                    Bytes(dev.Data().begin() + c.nOffset, dev.Data().begin() + c.nOffset + c.nSize));
    }
}

// A read that fails, or that comes back short, fails the copy instead of filling the file with
// whatever the buffer held from the previous step.
TEST(CopyEngineTest, FailedOrShortReadFailsTheCopy) {
    {
        auto dev = NoiseDisk(2 * 1024 * 1024, 512);
        // Sector 600 starts at byte 307200, beyond the first 262144, so one step succeeds before
        // the failure.
        dev.AddBadSectors(600, 1, MemoryBlockDevice::FailRead); // in the second step
        EXPECT_EQ(Copy(dev, 0, 400000).nCode, -1);
    }
    {
        auto dev = NoiseDisk(2 * 1024 * 1024, 512);
        dev.SetShortReadAt(300000);
        EXPECT_EQ(Copy(dev, 0, 400000).nCode, -1);
    }
    {
        auto dev = NoiseDisk(1024 * 1024, 512);
        EXPECT_EQ(Copy(dev, 1024 * 1024 - 1024, 4000).nCode, -1) << "past the end of the disk";
    }
}

TEST(CopyEngineTest, UnwritableDestinationFailsTheCopy) {
    auto dev = NoiseDisk(1024 * 1024, 512);
    // Opening /dev/full succeeds but writes to it fail with ENOSPC, so the error comes from the
    // destination, not the disk.
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    CopyParams params;
    params.hDest = fd;
    params.nSize = 5000;
    CRunControl control;
    EXPECT_EQ(CopyThreadProc(params, dev, control), -1);
    ::close(fd);
}

} // namespace
