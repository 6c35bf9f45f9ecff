/*
 * Checks the random 4 KiB transfer measurement on its own, the choice of the area it works on, and
 * a whole direct run through SpeedTestThread, where the disk's contents are compared before and
 * after. Memory devices serve where a fault, a transfer hook or an exact comparison is needed; one
 * test uses a real file, because the deeper queue needs a descriptor. The helper device and medium
 * only borrow the test's disk, so that disk must outlive them.
 */
#include "speed/RandomIo.h"
#include "device/PosixBlockDevice.h"
#include "speed/SpeedTest.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint64_t MiB = 1048576;

// Keeps each measurement to 0.02 seconds; the tests ask whether a figure exists, not how high it
// is.
RANDOM_IO_PARAMS Short() {
    RANDOM_IO_PARAMS p;
    p.dSecondsPerTest = 0.02;
    return p;
}

// Forwards to a device the test keeps.
class CBorrowedDevice : public BlockDevice {
  public:
    // Holds a reference only, so destroying the wrapper leaves the test's disk and its data in
    // place.
    explicit CBorrowedDevice(BlockDevice& dev) : m_dev(dev) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t o, void* p, uint64_t n) override { return m_dev.Read(o, p, n); }
    IoResult Write(uint64_t o, const void* p, uint64_t n) override { return m_dev.Write(o, p, n); }
    int Flush() override { return m_dev.Flush(); }

  private:
    BlockDevice& m_dev;
};

// A medium with a disk but no packet file, which is enough for direct runs. Each OpenDisk hands
// the caller a new wrapper over the same disk, so the test can still inspect that disk after the
// run has dropped its device.
class CDiskOnlyMedium : public CSpeedMedium {
  public:
    explicit CDiskOnlyMedium(BlockDevice& disk) : m_disk(disk) {}
    std::unique_ptr<BlockDevice> OpenDisk(int&) override { return std::make_unique<CBorrowedDevice>(m_disk); }
    std::unique_ptr<BlockDevice> OpenPacketFile(bool, int& nErrno) override {
        nErrno = ENOENT;
        return nullptr;
    }
    void DeletePacketFile() override {}

  private:
    BlockDevice& m_disk;
};

// Drops progress and keeps the final code; 12345 stays in place until OnSpeedDone is called.
class CDoneOnly : public CSpeedTestReceiver {
  public:
    void OnSpeedProgress(ProgressKind, uint32_t) override {}
    void OnSpeedDone(uint32_t nCode) override { m_nCode = nCode; }
    uint32_t m_nCode = 12345;
};

// Repeatable bytes that vary with their position, so an area that was not put back shows up. Byte
// 0 is 0 and byte 1 is 187, the low byte of 2654435761 >> 13.
std::vector<uint8_t> Pattern(uint64_t nBytes) {
    std::vector<uint8_t> v(nBytes);
    for (uint64_t i = 0; i < nBytes; ++i)
        v[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return v;
}

TEST(RandomIo, AllFourTestsRunThroughTheRingOnAFile) {
    CTempDir dir;
    const std::string strPath = dir.File("area.img");
    ASSERT_TRUE(MakeSparseFile(strPath, 8 * MiB));
    int nErrno = 0;
    auto pDev = PosixBlockDevice::Open(strPath, PosixBlockDevice::ReadWrite, nErrno);
    ASSERT_TRUE(pDev) << std::strerror(nErrno);
    CRunControl control;
    // The area runs from 2 MiB to 6 MiB of the 8 MiB file, which leaves 2 MiB on either side to
    // check below.
    RANDOM_IO_RESULT r = MeasureRandomIo(*pDev, pDev->Descriptor(), 2 * MiB, 4 * MiB, Short(), control);
    ASSERT_TRUE(r.strError.empty()) << r.strError;
    if (!r.strNotice.empty())
        GTEST_SKIP() << r.strNotice; // a kernel without io_uring
    for (int t = 0; t < RIO_TEST_COUNT; ++t)
        EXPECT_GT(r.dIops[t], 0.0) << RandomIoTestName(t);
    // Nothing outside the area was written.
    std::vector<uint8_t> head(2 * MiB), tail(2 * MiB);
    // A sparse file reads as zeros until it is written, so a nonzero byte in either part would
    // come from a write outside the area.
    ASSERT_TRUE(pDev->Read(0, head.data(), head.size()).Complete(head.size()));
    ASSERT_TRUE(pDev->Read(6 * MiB, tail.data(), tail.size()).Complete(tail.size()));
    EXPECT_EQ(head, std::vector<uint8_t>(2 * MiB, 0));
    EXPECT_EQ(tail, std::vector<uint8_t>(2 * MiB, 0));
}

TEST(RandomIo, WithoutADescriptorOnlyDepthOneIsMeasured) {
    MemoryBlockDevice dev(4 * MiB);
    // Start values that the first transfer replaces: the largest number for the lowest offset, 0
    // for the highest end.
    uint64_t nLowest = ~0ull, nHighest = 0;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t o, uint64_t n) {
        nLowest = std::min(nLowest, o);
        nHighest = std::max(nHighest, o + n);
    });
    CRunControl control;
    // With -1 for the descriptor, the depth-one tests still run through the device's own Read and
    // Write; the other two stay unmeasured and the notice is filled.
    RANDOM_IO_RESULT r = MeasureRandomIo(dev, -1, MiB, MiB, Short(), control);
    EXPECT_GT(r.dIops[RIO_READ_Q1], 0.0);
    EXPECT_GT(r.dIops[RIO_WRITE_Q1], 0.0);
    EXPECT_FALSE(r.Measured(RIO_READ_Q32));
    EXPECT_FALSE(r.Measured(RIO_WRITE_Q32));
    EXPECT_FALSE(r.strNotice.empty());
    EXPECT_GE(nLowest, MiB);
    EXPECT_LE(nHighest, 2 * MiB);
}

TEST(RandomIo, AFailingWriteEndsWithItsOffsetAndKeepsTheReadFigures) {
    MemoryBlockDevice dev(2 * MiB);
    dev.AddBadSectors(0, 4096, MemoryBlockDevice::FailWrite); // the whole area
    CRunControl control;
    // The failing write costs only its own figure; the read figure must survive the error.
    RANDOM_IO_RESULT r = MeasureRandomIo(dev, -1, 0, 2 * MiB, Short(), control);
    EXPECT_EQ(r.nErrno, EIO);
    EXPECT_NE(r.strError.find("A random write at byte"), std::string::npos) << r.strError;
    EXPECT_TRUE(r.Measured(RIO_READ_Q1));
    EXPECT_FALSE(r.Measured(RIO_WRITE_Q1));
}

TEST(RandomIo, AreaSitsInTheMiddleAlignedAndInsideTheDisk) {
    // The area starts at half the disk, rounded down to 4 MiB, unless it would then cross the end.
    // For 300 MiB the middle is 150, rounded to 148, and 148 + 256 = 404 is too far, so it starts
    // at 300 - 256 = 44. For 1001 MiB, 500.5 becomes 500.
    struct CASE {
        uint64_t nDisk, nWanted, nOffset, nBytes;
    } cases[] = {
        {16384 * MiB, 256 * MiB, 8192 * MiB, 256 * MiB}, // large card: the middle
        {300 * MiB, 256 * MiB, 44 * MiB, 256 * MiB},     // the middle would cross the end
        {100 * MiB, 256 * MiB, 0, 100 * MiB},            // smaller than the area: all of it
        {1001 * MiB, 256 * MiB, 500 * MiB, 256 * MiB},   // the middle rounded down to 4 MiB
    };
    for (const CASE& c : cases) {
        // No case expects 1, so an output left unset is noticed; a start value of 0 would hide
        // that for the 100 MiB disk.
        uint64_t nOffset = 1, nBytes = 1;
        PlaceRandomIoArea(c.nDisk, c.nWanted, nOffset, nBytes);
        EXPECT_EQ(nOffset, c.nOffset) << c.nDisk;
        EXPECT_EQ(nBytes, c.nBytes) << c.nDisk;
    }
}

// Direct mode: whatever the random writes did, the area holds the user's data again at the end
// and the journal is gone; also when the run is stopped in the middle of the writes.
TEST(RandomIo, DirectRunPutsTheAreaBackAndDeletesTheJournal) {
    for (bool bStop : {false, true}) {
        CTempDir dir;
        MemoryBlockDevice disk(16 * MiB);
        disk.Data() = Pattern(16 * MiB);
        const std::vector<uint8_t> before = disk.Data();
        CDiskOnlyMedium medium(disk);
        CRunControl control;
        uint64_t nWrites = 0;
        disk.SetTransferHook([&](MemoryBlockDevice::Op eOp, uint64_t, uint64_t n) {
            // The stop is requested from inside the fiftieth 4 KiB write, when part of the area
            // may already be overwritten. Without bStop the count never starts.
            if (bStop && eOp == MemoryBlockDevice::OpWrite && n == 4096 && ++nWrites == 50)
                control.RequestStop();
        });
        PACKET_RESULTS packets;
        SpeedTestParam param;
        param.strDrive = dir.File("disk");
        param.bDirect = 1;
        param.pPacketResults = &packets;
        param.bRangeTest = 0;
        param.bRandomIo = 1;
        param.randomIo = Short();
        param.randomIo.nAreaBytes = 4 * MiB;
        param.strJournalPath = dir.File("journal");
        CDoneOnly receiver;
        SpeedTestThread(param, medium, receiver, control);
        // A stop is not an error: the code is the same in both rounds, and bStopped tells them
        // apart.
        EXPECT_EQ(receiver.m_nCode, SPEED_DONE_OK) << param.randomIoResult.strError;
        EXPECT_EQ(param.randomIoResult.bStopped, bStop);
        EXPECT_EQ(param.randomIoResult.Measured(RIO_WRITE_Q1), !bStop);
        // Half of 16 MiB is 8 MiB, already a multiple of 4 MiB, and the 4 MiB area fits behind it.
        EXPECT_EQ(param.randomIoResult.nAreaOffset, 8 * MiB);
        EXPECT_TRUE(disk.Data() == before) << "area not put back, stop " << bStop;
        EXPECT_NE(::access(param.strJournalPath.c_str(), F_OK), 0);
    }
}

// A journal left by an earlier run holds someone's data: the run refuses to touch the disk.
TEST(RandomIo, DirectRunRefusesWhenAJournalIsAlreadyThere) {
    CTempDir dir;
    MemoryBlockDevice disk(16 * MiB);
    disk.Data() = Pattern(16 * MiB);
    const std::vector<uint8_t> before = disk.Data();
    const std::string strJournal = dir.File("journal");
    {
        // An empty file is enough: that the journal exists makes the run refuse, whatever it
        // holds.
        int fd = ::open(strJournal.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    CDiskOnlyMedium medium(disk);
    CRunControl control;
    PACKET_RESULTS packets;
    SpeedTestParam param;
    param.strDrive = dir.File("disk");
    param.bDirect = 1;
    param.pPacketResults = &packets;
    param.bRangeTest = 0;
    param.bRandomIo = 1;
    param.randomIo = Short();
    param.strJournalPath = strJournal;
    CDoneOnly receiver;
    SpeedTestThread(param, medium, receiver, control);
    EXPECT_GT(receiver.m_nCode, 1u);
    EXPECT_NE(param.randomIoResult.strError.find("did not run"), std::string::npos)
        << param.randomIoResult.strError;
    EXPECT_TRUE(disk.Data() == before);
}

} // namespace
