// Proves the fault rig: what the kernel returns through a loop device attached to it.

#include "tests/support/FaultDisk.h"
#include "device/BlockDevice.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Fault ranges are counted in these 512-byte units, even when the loop device has 4096-byte
// logical sectors.
constexpr uint64_t kSector = 512;

// Raw O_DIRECT access to the node: the tests look at what the kernel itself returns.
class CDirectNode {
  public:
    // Read, Write, Fill and Holds share this one buffer without checking lengths, so no call may
    // pass more than 4 MiB. A read overwrites what Fill put there.
    explicit CDirectNode(const std::string& strNode) : m_buf(4 * kMiB) {
        // O_DIRECT goes round the page cache; otherwise a repeated read could be answered from
        // memory and never meet the fault. It needs aligned memory, offsets and lengths. O_CLOEXEC
        // keeps programs started meanwhile from inheriting the descriptor and holding the node
        // open.
        m_fd = ::open(strNode.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    }
    ~CDirectNode() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // 0 when all nBytes moved, else the errno (EIO also for a short count, which should not happen).
    int Read(uint64_t nOffset, uint64_t nBytes) {
        ssize_t n = ::pread(m_fd, m_buf.data(), nBytes, static_cast<off_t>(nOffset));
        // A short count gives -1, which is no errno, so it matches neither an expected 0 nor an
        // expected EIO.
        return n < 0 ? errno : (static_cast<uint64_t>(n) == nBytes ? 0 : -1);
    }
    int Write(uint64_t nOffset, uint64_t nBytes) {
        ssize_t n = ::pwrite(m_fd, m_buf.data(), nBytes, static_cast<off_t>(nOffset));
        return n < 0 ? errno : (static_cast<uint64_t>(n) == nBytes ? 0 : -1);
    }
    // Writes a pattern that depends on the seed and repeats after 251 bytes. As 512 is not a
    // multiple of 251, neighbouring sectors differ and a misplaced sector shows. Seed 1 begins 8,
    // 139, 19. Seeds that differ by a multiple of 251 give the same pattern.
    void Fill(uint64_t nSeed, uint64_t nBytes) {
        for (uint64_t i = 0; i < nBytes; ++i)
            m_buf.data()[i] = static_cast<uint8_t>((i * 131 + nSeed * 7 + 1) % 251);
    }
    // Recomputes the pattern of Fill, so a test needs to remember just the seed and not a copy of
    // the data.
    bool Holds(uint64_t nSeed, uint64_t nBytes) const {
        for (uint64_t i = 0; i < nBytes; ++i)
            if (m_buf.data()[i] != static_cast<uint8_t>((i * 131 + nSeed * 7 + 1) % 251))
                return false;
        return true;
    }
    uint8_t* Data() { return m_buf.data(); }

  private:
    AlignedBuffer m_buf;
    int m_fd = -1;
};

// Looks at the image file directly, past the loop device and the rig, to tell what was stored from
// what is merely returned.
bool ImageHolds(const std::string& strImage, uint64_t nOffset, const uint8_t* pExpected, uint64_t nBytes) {
    std::ifstream f(strImage, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(nOffset));
    std::string s(nBytes, '\0');
    f.read(s.data(), static_cast<std::streamsize>(nBytes));
    // A failed open or a short read clears the stream state. Without that check the zeros the
    // string starts with would pass for data when zeros are expected.
    return f && std::memcmp(s.data(), pExpected, nBytes) == 0;
}

// Offsets and lengths are in bytes; an expected errno of 0 means the whole transfer succeeds.
struct TRANSFER_CASE {
    const char* pszWhat;
    bool bWrite;
    uint64_t nOffset;
    uint64_t nBytes;
    int nExpectedErrno;
};

class FaultDiskTest : public ::testing::Test {
  protected:
    // Derived fixtures inherit this, so the requirement is checked ahead of their test bodies too.
    void SetUp() override { VORNIK_REQUIRE_FUSE(); }
};

TEST_F(FaultDiskTest, BadRangesFailWholeRequestsAndOnlyThoseOperations) {
    // Both ends of a range belong to it, and a range given without an operation is bad for reads
    // and writes.
    CFaultDisk disk(FAULTDISK_CONFIG()
                        .Bad(1000, 1003, EFaultOp::Read)
                        .Bad(3000, 3000, EFaultOp::Read)
                        .Bad(20000, 20007, EFaultOp::Write)
                        .Bad(40000, 40000));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());

    // The cases sit on the edges of the ranges. The 4 KiB read at sector 992 covers 992 to 999 and
    // stops one short of 1000, while the 1 MiB write at 19968 covers 19968 to 22015 and so takes
    // in 20000 to 20007.
    const TRANSFER_CASE cases[] = {
        {"read inside read-bad range", false, 1000 * kSector, 512, EIO},
        {"read of its last sector", false, 1003 * kSector, 512, EIO},
        {"read just before", false, 999 * kSector, 512, 0},
        {"read just after", false, 1004 * kSector, 512, 0},
        {"4 KiB read ending before it", false, 992 * kSector, 4096, 0},
        {"32 KiB read spanning one bad sector", false, 960 * kSector, 32768, EIO},
        {"2 MiB read, bad sector in its second MiB", false, 0, 2 * kMiB, EIO},
        {"write to read-bad range", true, 1000 * kSector, 2048, 0},
        {"write inside write-bad range", true, 20000 * kSector, 4096, EIO},
        {"1 MiB write spanning it", true, 19968 * kSector, kMiB, EIO},
        {"read of write-bad range", false, 20000 * kSector, 4096, 0},
        {"write next to it", true, 20008 * kSector, 4096, 0},
        {"read of both-bad sector", false, 40000 * kSector, 512, EIO},
        {"write of both-bad sector", true, 40000 * kSector, 512, EIO},
        {"last sector of device", false, 64 * kMiB - 512, 512, 0},
    };
    for (const TRANSFER_CASE& c : cases) {
        int nErr = c.bWrite ? node.Write(c.nOffset, c.nBytes) : node.Read(c.nOffset, c.nBytes);
        // strerror gets 0 in place of the -1 that stands for a short count.
        EXPECT_EQ(nErr, c.nExpectedErrno) << c.pszWhat << ": " << std::strerror(nErr > 0 ? nErr : 0);
    }
}

TEST_F(FaultDiskTest, FailedWriteLeavesTheMediumUntouched) {
    CFaultDisk disk(FAULTDISK_CONFIG().Bad(2048, 2048, EFaultOp::Write));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    // The write below covers sectors 1984 to 2111, with the bad sector 2048 in its middle, so
    // there are good sectors on both sides that could have been stored by mistake.
    node.Fill(1, 65536);
    // 64 KiB stays one request all the way to the rig: refused whole, nothing of it lands.
    // (Larger writes are split on the way, about every 512 KiB, and the other pieces do land.)
    EXPECT_EQ(node.Write(2048 * kSector - 32768, 65536), EIO);
    std::vector<uint8_t> zeros(65536, 0);
    EXPECT_TRUE(ImageHolds(disk.ImagePath(), 2048 * kSector - 32768, zeros.data(), 65536));
    // And the good neighbour lands where it should.
    EXPECT_EQ(node.Write(2 * kMiB, 65536), 0);
    EXPECT_TRUE(ImageHolds(disk.ImagePath(), 2 * kMiB, node.Data(), 65536));
}

TEST_F(FaultDiskTest, EnginesSeeEioThroughPosixBlockDevice) {
    CFaultDisk disk(FAULTDISK_CONFIG().Bad(1000, 1003, EFaultOp::Read));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    int nErrno = 0;
    auto pDev = PosixBlockDevice::Open(disk.Node(), PosixBlockDevice::ReadOnly, nErrno);
    ASSERT_TRUE(pDev) << std::strerror(nErrno);
    EXPECT_FALSE(pDev->IsBuffered());
    EXPECT_EQ(pDev->Size(), 64 * kMiB);
    AlignedBuffer buf(64 * 1024);
    // 64 KiB from sector 960 reach to sector 1087 and cross the bad range; the read after it
    // starts on the first good sector, 1004.
    EXPECT_EQ(pDev->Read(960 * kSector, buf.data(), buf.size()).nErrno, EIO);
    EXPECT_TRUE(pDev->Read(1004 * kSector, buf.data(), 4096).Complete(4096));
}

// A byte at offset n is kept at n modulo 16 MiB. With x = 5 MiB the write goes to 21 MiB, and the
// same data must appear at 5 MiB, at 53 MiB and at 5 MiB in the image.
TEST_F(FaultDiskTest, FakeCapacityWrapsRound) {
    constexpr uint64_t kReal = 16 * kMiB;
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(kReal).ClaimedBytes(64 * kMiB));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    uint64_t nSize = 0;
    ASSERT_EQ(::ioctl(node.Fd(), BLKGETSIZE64, &nSize), 0);
    EXPECT_EQ(nSize, 64 * kMiB);

    const uint64_t aOffsets[] = {kMiB + 4096, 5 * kMiB};
    for (uint64_t x : aOffsets) {
        node.Fill(x, 65536);
        ASSERT_EQ(node.Write(kReal + x, 65536), 0);
        // Clears the pattern just written, so Holds can pass only on data the read brought in.
        std::memset(node.Data(), 0, 65536);
        ASSERT_EQ(node.Read(x, 65536), 0);
        EXPECT_TRUE(node.Holds(x, 65536)) << "data written at R + " << x << " must read back at " << x;
        ASSERT_EQ(node.Read(3 * kReal + x, 65536), 0);
        EXPECT_TRUE(node.Holds(x, 65536)) << "and at 3R + " << x;
        EXPECT_TRUE(ImageHolds(disk.ImagePath(), x, node.Data(), 65536));
    }
    // The last claimed sector is still there (and maps to the image's last one).
    EXPECT_EQ(node.Read(64 * kMiB - 512, 512), 0);
}

struct SECTOR_SIZE_CASE {
    unsigned nSectorSize;
    // 0 means that the disk claims no more than its image holds.
    uint64_t nClaimed;
};

// FaultDiskTest is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FaultDiskSectorSize : public FaultDiskTest, public ::testing::WithParamInterface<SECTOR_SIZE_CASE> {};

TEST_P(FaultDiskSectorSize, ReportsSizeAndSectorSizeAsAttached) {
    const SECTOR_SIZE_CASE& c = GetParam();
    CFaultDisk disk(FAULTDISK_CONFIG()
                        .ImageBytes(32 * kMiB)
                        .ClaimedBytes(c.nClaimed)
                        .Bad(1000, 1000, EFaultOp::Read)
                        .SectorSize(c.nSectorSize));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    uint64_t nSize = 0;
    int nLogical = 0;
    ASSERT_EQ(::ioctl(node.Fd(), BLKGETSIZE64, &nSize), 0);
    ASSERT_EQ(::ioctl(node.Fd(), BLKSSZGET, &nLogical), 0);
    EXPECT_EQ(nSize, c.nClaimed ? c.nClaimed : 32 * kMiB);
    // Reports the size in force, so it is 32 MiB, not 0, when nothing else was claimed.
    EXPECT_EQ(disk.ClaimedBytes(), nSize);
    EXPECT_EQ(nLogical, static_cast<int>(c.nSectorSize));
    // Transfers below the logical sector size are refused by the block layer.
    EXPECT_EQ(node.Read(0, 512), c.nSectorSize == 512 ? 0 : EINVAL);
    // The 4 KiB block holding the bad 512-byte sector fails either way.
    EXPECT_EQ(node.Read(1000 * kSector / 4096 * 4096, 4096), EIO);
    // Bad sector 1000 lies in the 4 KiB block of sectors 1000 to 1007 (1000 * 512 / 4096 = 125).
    // Block 126, starting at sector 1008, is the next one and must be readable.
    EXPECT_EQ(node.Read(1008 * kSector, 4096), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FaultDiskSectorSize,
                         ::testing::Values(SECTOR_SIZE_CASE{512, 0}, SECTOR_SIZE_CASE{4096, 0},
                                           SECTOR_SIZE_CASE{512, 128 * kMiB},
                                           SECTOR_SIZE_CASE{4096, 128 * kMiB}),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores; these come out as 512_real, 4096_fake and so on.
                             return std::to_string(info.param.nSectorSize) +
                                    (info.param.nClaimed ? "_fake" : "_real");
                         });

class FaultDiskVanish : public FaultDiskTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks which errno the rig itself answers with once it has vanished. The reader
// must see the same result for both.
TEST_P(FaultDiskVanish, ReadsSucceedThenFailWithEio) {
    CFaultDisk disk(FAULTDISK_CONFIG().VanishAfterMiB(4, GetParam()));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    // Each read is answered (or failed) by a live rig, so the loop is bounded by its count.
    int nGood = 0;
    int nErr = 0;
    // Reads go forward 1 MiB at a time and end at the first failure. With a limit of 4 MiB the
    // reads at 0 to 3 MiB succeed and the one at 4 MiB fails.
    for (int i = 0; i < 64 && nErr == 0; ++i) {
        nErr = node.Read(static_cast<uint64_t>(i) * kMiB, kMiB);
        if (nErr == 0)
            ++nGood;
    }
    EXPECT_EQ(nGood, 4);
    // The loop driver turns whatever the rig answered into EIO.
    EXPECT_EQ(nErr, EIO);
    // Offset 0 was readable a moment ago. The whole device is gone, not just the part past the
    // limit, and writes go with it.
    EXPECT_EQ(node.Read(0, 4096), EIO);
    EXPECT_EQ(node.Write(0, 4096), EIO);
}

INSTANTIATE_TEST_SUITE_P(Errno, FaultDiskVanish, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("Enxio") : std::string("Eio");
});

TEST_F(FaultDiskTest, VanishOnRequest) {
    CFaultDisk disk;
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    EXPECT_EQ(node.Read(0, 4096), 0);
    ASSERT_TRUE(disk.Vanish());
    // The same descriptor and the same offset as the good read above, so only the call to Vanish
    // can have made the difference.
    EXPECT_EQ(node.Read(0, 4096), EIO);
    EXPECT_EQ(node.Write(8192, 4096), EIO);
}

TEST_F(FaultDiskTest, AbortReleasesReaderOfFrozenRig) {
    CFaultDisk disk;
    ASSERT_TRUE(disk.Start()) << disk.Error();
    // Shared with the reader thread, which may be detached below and outlive this function; the
    // node and its buffer must then stay alive.
    auto pNode = std::make_shared<CDirectNode>(disk.Node());
    ASSERT_TRUE(pNode->IsOpen());
    ASSERT_TRUE(disk.Freeze());
    // The reader blocks in the kernel on the frozen rig; only the abort can free it.
    std::packaged_task<int()> task([pNode] { return pNode->Read(kMiB, 65536); });
    // A future from a packaged_task does not wait in its destructor as one from std::async does,
    // so giving up on a stuck reader cannot block the test.
    std::future<int> result = task.get_future();
    std::thread reader(std::move(task));
    // Gives the reader time to get into the kernel before the abort. Should it come later, it
    // meets an aborted rig, which must give EIO as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(disk.Abort());
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        reader.detach(); // stuck in the kernel: report rather than hang
        FAIL() << "the read did not end after the abort";
    }
    // Joined only once the result is ready, so the wait is short.
    reader.join();
    EXPECT_EQ(result.get(), EIO);
    EXPECT_EQ(pNode->Read(0, 4096), EIO);
}

TEST_F(FaultDiskTest, SlowRangeDelaysItsTransfers) {
    // A lower bound only: a sleep never ends early, however busy the machine.
    CFaultDisk disk(FAULTDISK_CONFIG().Slow(0, 4095, 100000));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    auto t0 = std::chrono::steady_clock::now();
    // 2 MiB are 4096 sectors, exactly the slow range 0 to 4095.
    ASSERT_EQ(node.Read(0, 2 * kMiB), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

// Outcome (0 or errno) of 600 4 KiB reads (one rig request each) over sectors 40000-40999.
std::vector<int> FlakyOutcomes(uint64_t nSeed, uint64_t* pRigCount = nullptr) {
    // Each call starts a disk of its own, so two calls with one seed begin from the same state and
    // can be compared read by read.
    CFaultDisk disk(FAULTDISK_CONFIG().Flaky(40000, 40999, 30).Seed(nSeed));
    std::vector<int> outcomes;
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. If the
    // node cannot be opened, the empty list goes back to the caller.
    EXPECT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    if (!node.IsOpen())
        return outcomes;
    // 125 blocks of 8 sectors fill the 1000 sectors exactly, so each read lies wholly inside the
    // range and the blocks come round in a fixed order.
    for (uint64_t i = 0; i < 600; ++i)
        outcomes.push_back(node.Read(40000 * kSector + (i % 125) * 4096, 4096));
    // Asked for while the disk is still running; it is destroyed when this function returns.
    if (pRigCount) {
        std::optional<FAULTDISK_STATS> st = disk.Stats();
        EXPECT_TRUE(st);
        *pRigCount = st ? st->nFlakyFailures : 0;
    }
    return outcomes;
}

// Total time in microseconds the rig has slept for its SLC cache so far. If there are no
// statistics it records a failure and returns 0, so that 0 cannot pass as "never slept".
uint64_t SlcSleptUs(const CFaultDisk& disk) {
    std::optional<FAULTDISK_STATS> st = disk.Stats();
    EXPECT_TRUE(st) << "the rig's stats";
    return st ? st->nSlcSleptUs : 0;
}

// One row per fault: its configuration and what a test using it can rely on, seen through the
// loop device.
struct FAULT_ROW {
    const char* pszName;
    FAULTDISK_CONFIG config;
    // Called with the disk started and the node open.
    std::function<void(CFaultDisk&, CDirectNode&)> fnCheck;
};

class FaultDiskFaults : public FaultDiskTest, public ::testing::WithParamInterface<FAULT_ROW> {};

TEST_P(FaultDiskFaults, BehaveAsDocumented) {
    CFaultDisk disk(GetParam().config);
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    // An ASSERT that fails inside the check leaves only the check, so nothing that relies on its
    // success may follow here.
    GetParam().fnCheck(disk, node);
}

// 1 us per 4 bytes: exact for any split of the writes into requests.
constexpr uint64_t kSlcUsPerMiB = kMiB / 4;

// The configurations are built when the tests are registered, but a disk is started only when its
// row runs.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultDiskFaults,
    ::testing::Values(
        FAULT_ROW{"FlakyReadsFailAtTheirRateRepeatablyAndOnlyInRange",
                  FAULTDISK_CONFIG().Flaky(40000, 40999, 100),
                  [](CFaultDisk&, CDirectNode& node) {
                      // Fetches outcomes from separate disks with a 30 % rate; the disk passed to
                      // this row fails at 100 % and is used further down.
                      uint64_t nRigCount = 0;
                      std::vector<int> outcomes = FlakyOutcomes(7, &nRigCount);
                      int nFailed = 0;
                      for (int n : outcomes) {
                          EXPECT_TRUE(n == 0 || n == EIO) << std::strerror(n);
                          nFailed += n == EIO;
                      }
                      // About 180 failures are expected with a standard deviation near 11, so the
                      // limits of 120 and 240 leave more than five deviations on either side.
                      EXPECT_GT(nFailed, 120); // 30 % of 600
                      EXPECT_LT(nFailed, 240);
                      // The rig's own count must equal what the reader saw: a read retried or
                      // split on the way would make the two differ.
                      EXPECT_EQ(nRigCount, static_cast<uint64_t>(nFailed));
                      EXPECT_EQ(FlakyOutcomes(7), outcomes) << "the same seed fails the same reads";
                      EXPECT_NE(FlakyOutcomes(8), outcomes);
                      // This row's own disk fails every read touching the range, and only those.
                      for (int i = 0; i < 50; ++i) {
                          // Eight sectors from 39992 end at 39999, one before the range. The read
                          // at 41000 starts one after it, and the one at 40992 ends on its last
                          // sector, 40999.
                          EXPECT_EQ(node.Read(39992 * kSector, 4096), 0) << "ends right before";
                          EXPECT_EQ(node.Read(41000 * kSector, 4096), 0) << "starts right after";
                          EXPECT_EQ(node.Read(40992 * kSector, 4096), EIO) << "its last sector";
                          EXPECT_EQ(node.Write(40000 * kSector, 4096), 0) << "writes work";
                      }
                  }},
        FAULT_ROW{"FlippedSectorsDifferInOneBitTheSameEachRead", FAULTDISK_CONFIG().Flip(3000, 3007),
                  [](CFaultDisk& disk, CDirectNode& node) {
                      // The window runs from sector 2996 to 3011, with four sound sectors on each
                      // side of the flipped 3000 to 3007.
                      constexpr uint64_t kFirst = 2996, kLen = 16 * kSector;
                      node.Fill(5, kLen);
                      // A copy, since the reads below go into the same buffer.
                      const std::vector<uint8_t> written(node.Data(), node.Data() + kLen);
                      ASSERT_EQ(node.Write(kFirst * kSector, kLen), 0);
                      EXPECT_TRUE(ImageHolds(disk.ImagePath(), kFirst * kSector, written.data(), kLen))
                          << "stored as written";
                      ASSERT_EQ(node.Read(kFirst * kSector, kLen), 0);
                      const std::vector<uint8_t> first(node.Data(), node.Data() + kLen);
                      for (uint64_t s = 0; s < 16; ++s) {
                          int nBits = 0;
                          // XOR leaves a 1 for each bit that differs, and popcount adds them up
                          // over the sector.
                          for (uint64_t i = s * kSector; i < (s + 1) * kSector; ++i)
                              nBits += std::popcount(static_cast<unsigned>(first[i] ^ written[i]));
                          uint64_t nSector = kFirst + s;
                          EXPECT_EQ(nBits, nSector >= 3000 && nSector <= 3007 ? 1 : 0)
                              << "sector " << nSector;
                      }
                      ASSERT_EQ(node.Read(kFirst * kSector, kLen), 0);
                      EXPECT_EQ(std::memcmp(node.Data(), first.data(), kLen), 0) << "the same bits again";
                      std::optional<FAULTDISK_STATS> st = disk.Stats();
                      ASSERT_TRUE(st);
                      // Two reads of eight flipped sectors each; the write and the look into the
                      // image add nothing.
                      EXPECT_EQ(st->nFlippedSectors, 16u);
                  }},
        FAULT_ROW{"SilentReadOnlyAcknowledgesWritesItDoesNotStore", FAULTDISK_CONFIG().StopStoringAfterMiB(2),
                  [](CFaultDisk& disk, CDirectNode& node) {
                      // Three writes of 1 MiB with seeds 1 to 3. The first two use up the 2 MiB
                      // that are stored, and the third is acknowledged and dropped.
                      for (uint64_t i = 0; i < 3; ++i) {
                          node.Fill(i + 1, kMiB);
                          EXPECT_EQ(node.Write(i * kMiB, kMiB), 0);
                      }
                      // Overwriting a place that was stored earlier is dropped as well, so MiB 0
                      // must still show seed 1 and not seed 9.
                      node.Fill(9, kMiB);
                      EXPECT_EQ(node.Write(0, kMiB), 0) << "acknowledged";
                      for (uint64_t i = 0; i < 2; ++i) {
                          ASSERT_EQ(node.Read(i * kMiB, kMiB), 0);
                          EXPECT_TRUE(node.Holds(i + 1, kMiB)) << "MiB " << i << " holds what was stored";
                      }
                      ASSERT_EQ(node.Read(2 * kMiB, kMiB), 0);
                      std::vector<uint8_t> zeros(kMiB, 0);
                      EXPECT_EQ(std::memcmp(node.Data(), zeros.data(), kMiB), 0) << "the third MiB was lost";
                      EXPECT_TRUE(ImageHolds(disk.ImagePath(), 2 * kMiB, zeros.data(), kMiB));
                      std::optional<FAULTDISK_STATS> st = disk.Stats();
                      ASSERT_TRUE(st);
                      EXPECT_EQ(st->nWrittenBytes, 4 * kMiB);
                      // The third MiB and the rewrite of the first. Both are also part of the 4
                      // MiB counted as written.
                      EXPECT_EQ(st->nUnstoredBytes, 2 * kMiB);
                  }},
        FAULT_ROW{"SlcCacheTakesABurstThenSleeps", FAULTDISK_CONFIG().SlcCache(1, kSlcUsPerMiB, 600000),
                  [](CFaultDisk& disk, CDirectNode& node) {
                      // Uses up the burst of 1 MiB exactly, which costs no sleep yet.
                      ASSERT_EQ(node.Write(0, kMiB), 0);
                      EXPECT_EQ(SlcSleptUs(disk), 0u);
                      ASSERT_EQ(node.Write(kMiB, 256 * 1024), 0);
                      // 256 KiB are 262144 bytes, and at 1 us per 4 bytes that makes 65536 us.
                      EXPECT_EQ(SlcSleptUs(disk), 65536u) << "256 KiB past the burst";
                      ASSERT_EQ(node.Read(0, kMiB), 0);
                      EXPECT_EQ(SlcSleptUs(disk), 65536u) << "reads are not slowed";
                  }},
        FAULT_ROW{"SlcCacheIsFastAgainAfterIdling", FAULTDISK_CONFIG().SlcCache(1, kSlcUsPerMiB, 300),
                  [](CFaultDisk& disk, CDirectNode& node) {
                      // Pauses only ever refill the budget, so the checks hold however busy the
                      // machine is: the sleep is at least as long as asked.
                      ASSERT_EQ(node.Write(0, kMiB), 0);
                      EXPECT_EQ(SlcSleptUs(disk), 0u);
                      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                      // Without the pause this second MiB would lie past the burst and cost 262144
                      // us of sleep.
                      ASSERT_EQ(node.Write(kMiB, kMiB), 0);
                      EXPECT_EQ(SlcSleptUs(disk), 0u) << "the second burst went at full speed";
                  }}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A write cache in front of a fake card, whole or for writes past the real size only.
enum class EHolds { A, B, Zeros };

// A and B stand for the patterns of seed 1 and seed 2. A is written past the real size and B
// afterwards at the place in the image where A would wrap to.
struct CACHE_CASE {
    const char* pszName;
    // Without it, offsets past the real size wrap round to the image. With it, they read as zeros
    // once the cache has let go of the data.
    bool bLimbo;
    bool bBeyondOnly;
    EHolds eAfterLowWrites;  // at real size + x, once twice the cache was written below the end
    EHolds eAfterHighWrites; // ... and then past the end
};

class FaultDiskCache : public FaultDiskTest, public ::testing::WithParamInterface<CACHE_CASE> {};

// A goes to 17 MiB and B to 1 MiB, which are the same place in a 16 MiB image that wraps. While A
// is cached, 17 MiB returns A. Once it is evicted, the read falls through to the image and finds
// B, or zeros in limbo. Two bulk writes, first below and then past the real size, show which of
// them push A out.
TEST_P(FaultDiskCache, ServesRecentWritesUntilEvicted) {
    const CACHE_CASE& c = GetParam();
    constexpr uint64_t kReal = 16 * kMiB, kCache = 2 * kMiB, kX = kMiB, kLen = 65536;
    FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(kReal).ClaimedBytes(64 * kMiB);
    if (c.bLimbo)
        config.Limbo();
    if (c.bBeyondOnly)
        config.WriteCacheBeyondEnd(kCache);
    else
        config.WriteCache(kCache);
    CFaultDisk disk(config);
    ASSERT_TRUE(disk.Start()) << disk.Error();
    CDirectNode node(disk.Node());
    ASSERT_TRUE(node.IsOpen());
    // Reads kLen bytes into the node's buffer and judges them there, so it destroys whatever Fill
    // had prepared.
    auto holds = [&](uint64_t nOffset, EHolds e) {
        EXPECT_EQ(node.Read(nOffset, kLen), 0);
        if (e == EHolds::Zeros)
            return std::all_of(node.Data(), node.Data() + kLen, [](uint8_t x) { return x == 0; });
        return node.Holds(e == EHolds::A ? 1 : 2, kLen);
    };

    node.Fill(1, kLen);
    ASSERT_EQ(node.Write(kReal + kX, kLen), 0);
    node.Fill(2, kLen);
    ASSERT_EQ(node.Write(kX, kLen), 0);
    EXPECT_TRUE(holds(kReal + kX, EHolds::A)) << "served from the cache";
    EXPECT_TRUE(holds(kX, EHolds::B));
    // 4 MiB, twice the cache and just as much as the node's buffer can take.
    node.Fill(3, 2 * kCache);
    // Covers 4 to 8 MiB, clear of B at 1 MiB. A cache meant only for writes past the end does not
    // take these in, so A stays in it.
    ASSERT_EQ(node.Write(4 * kMiB, 2 * kCache), 0);
    EXPECT_TRUE(holds(kReal + kX, c.eAfterLowWrites)) << "after writes below the real size";
    // 24 to 28 MiB would wrap to 8 to 12 MiB and so also miss B. These writes go through both
    // kinds of cache and evict A.
    ASSERT_EQ(node.Write(kReal + 8 * kMiB, 2 * kCache), 0);
    EXPECT_TRUE(holds(kReal + kX, c.eAfterHighWrites)) << "after writes past it";
    // B lies below the real size and must survive in each row, whether read from the cache or from
    // the image.
    EXPECT_TRUE(holds(kX, EHolds::B));
}

// The rows differ in the first expectation by the kind of cache: one for the whole card has lost A
// after the low writes, one for the far end still has it.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultDiskCache,
    ::testing::Values(CACHE_CASE{"WholeCardWrap", false, false, EHolds::B, EHolds::B},
                      CACHE_CASE{"WholeCardLimbo", true, false, EHolds::Zeros, EHolds::Zeros},
                      CACHE_CASE{"BeyondEndWrap", false, true, EHolds::A, EHolds::B},
                      CACHE_CASE{"BeyondEndLimbo", true, true, EHolds::A, EHolds::Zeros}),
    [](const auto& info) { return std::string(info.param.pszName); });

// The file a loop device is attached to, empty when it is free. Tests run in parallel, so a
// detached node may be taken again at once by another test: compare backing files, not presence.
std::string LoopBacking(const std::string& strNode) {
    // substr(5) cuts off "/dev/", so /dev/loop7 leads to /sys/block/loop7/loop/backing_file. The
    // name must therefore be a full /dev path.
    std::ifstream f("/sys/block/" + strNode.substr(5) + "/loop/backing_file");
    std::string s;
    // If the file cannot be opened this reads nothing, and the empty string means a free device.
    std::getline(f, s);
    return s;
}

// The spaces make the path match as a whole field, so /tmp/a is not found in /tmp/ab. The kernel
// writes a space inside a path as \040, so a path with spaces would not match.
bool IsMountPoint(const std::string& strPath) {
    std::ifstream f("/proc/self/mountinfo");
    std::string strLine;
    while (std::getline(f, strLine))
        if (strLine.find(" " + strPath + " ") != std::string::npos)
            return true;
    return false;
}

TEST_F(FaultDiskTest, StopUndoesExactlyWhatStartDid) {
    CFaultDisk disk(FAULTDISK_CONFIG().SectorSize(4096));
    ASSERT_TRUE(disk.Start()) << disk.Error();
    // Node, mount point and process id are noted now, since Stop clears the node and the checks
    // afterwards need the old values.
    std::string strNode = disk.Node();
    std::string strMount = disk.MountPath();
    pid_t pid = disk.Pid();
    const std::string strBacking = LoopBacking(strNode);
    ASSERT_FALSE(strBacking.empty());
    ASSERT_TRUE(IsMountPoint(strMount));
    // Signal 0 is not delivered; kill only reports whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);
    disk.Stop();
    EXPECT_TRUE(disk.Node().empty());
    EXPECT_NE(LoopBacking(strNode), strBacking);
    EXPECT_FALSE(IsMountPoint(strMount));
    EXPECT_NE(::access(strMount.c_str(), F_OK), 0) << "the temporary folder is removed";
    // A process that has ended but was not waited for would still be found, so this also shows
    // that Stop reaped it.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FaultDiskTest, StopWhileNodeStillOpenDoesNotHang) {
    CFaultDisk disk;
    ASSERT_TRUE(disk.Start()) << disk.Error();
    std::string strNode = disk.Node();
    CDirectNode node(strNode);
    ASSERT_TRUE(node.IsOpen());
    // The harder case: the rig answers nothing and the node is held open, and Stop must still come
    // back.
    ASSERT_TRUE(disk.Freeze());
    disk.Stop();
    EXPECT_FALSE(IsMountPoint(disk.MountPath()));
    // The holder's I/O fails now the rig is gone; its close lets the loop device clear itself.
    EXPECT_EQ(node.Read(0, 4096), EIO);
}

TEST_F(FaultDiskTest, StartFailsCleanlyOnBadConfig) {
    CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(1000)); // not whole sectors: the rig refuses it
    EXPECT_FALSE(disk.Start());
    EXPECT_NE(disk.Error().find("faultdisk"), std::string::npos) << disk.Error();
    // A failed start leaves no node and no process id behind, the same as if nothing had been
    // started.
    EXPECT_TRUE(disk.Node().empty());
    EXPECT_EQ(disk.Pid(), -1);
}

TEST_F(FaultDiskTest, ServesAnExistingImageWithPartitions) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 32 * kMiB));
    std::string strScript = dir.File("layout");
    // One partition from sector 2048 to the end of the image; the stream is closed with the
    // statement, before sfdisk reads the file.
    std::ofstream(strScript) << "label: dos\nstart=2048, type=c\n";
    ASSERT_EQ(RunCommand({"sh", "-c", "sfdisk -q '" + strImage + "' < '" + strScript + "'"}), 0);
    CFaultDisk disk(FAULTDISK_CONFIG().Image(strImage).Partitions());
    ASSERT_TRUE(disk.Start()) << disk.Error();
    EXPECT_EQ(disk.ImagePath(), strImage);
    // The first partition gets a node of its own, named after the loop device with p1 added.
    EXPECT_EQ(::access((disk.Node() + "p1").c_str(), F_OK), 0);
    {
        // The inner block closes this descriptor before Stop is called.
        CDirectNode node(disk.Node());
        ASSERT_EQ(node.Read(0, 512), 0);
        // 0x55 0xAA in the last two bytes of sector 0 is the boot signature of a DOS partition
        // table, so the image's own content is being served.
        EXPECT_EQ(node.Data()[510], 0x55);
        EXPECT_EQ(node.Data()[511], 0xAA);
    }
    std::string strMount = disk.MountPath();
    disk.Stop();
    EXPECT_FALSE(IsMountPoint(strMount));
    EXPECT_EQ(::access(strImage.c_str(), F_OK), 0) << "a given image stays in place";
}

TEST_F(FaultDiskTest, ShellHelperAttachesAndDetachesExactlyItsDevice) {
    CTempDir dir;
    std::string strImage = dir.File("img");
    ASSERT_TRUE(MakeSparseFile(strImage, 16 * kMiB));
    const std::string strScript = std::string(VORNIK_SOURCE_DIR) + "/tools/faultdisk.sh";
    std::string strOut;
    // Both ranges are in 512-byte sectors and are chosen to fill one 4096-byte block each: 64 to
    // 71 is block 8, and 20000 to 20007 is block 2500.
    ASSERT_EQ(
        RunCommand({"env", "FAULTDISK=" VORNIK_FAULTDISK_PATH, strScript, "attach", "--sector-size", "4096",
                    "--image", strImage, "--bad", "64-71:r", "--flaky", "20000-20007:100", "--seed", "3"},
                   &strOut),
        0);
    // The helper prints the node's name with a line end, which must go before the name can be used
    // as a path.
    while (!strOut.empty() && strOut.back() == '\n')
        strOut.pop_back();
    // rfind with position 0 tests for a prefix only.
    ASSERT_EQ(strOut.rfind("/dev/loop", 0), 0u) << strOut;
    const std::string strNode = strOut;
    const std::string strBacking = LoopBacking(strNode);
    ASSERT_FALSE(strBacking.empty());
    {
        // Closed at the end of the inner block, so no open descriptor holds the loop device when
        // it is detached.
        CDirectNode node(strNode);
        ASSERT_TRUE(node.IsOpen());
        int nLogical = 0;
        ASSERT_EQ(::ioctl(node.Fd(), BLKSSZGET, &nLogical), 0);
        EXPECT_EQ(nLogical, 4096);
        EXPECT_EQ(node.Read(8 * 4096, 4096), EIO);
        EXPECT_EQ(node.Read(9 * 4096, 4096), 0);
        // The rate of 100 % makes this read certain to fail. It is the only one made in the flaky
        // range, hence the count of 1 in the statistics below.
        EXPECT_EQ(node.Read(2500 * 4096, 4096), EIO) << "the new options reach the rig";
    }
    std::string strStats;
    // EXPECT from here on, so that the detach still runs when the statistics are wrong.
    EXPECT_EQ(RunCommand({strScript, "stats", strNode}, &strStats), 0);
    EXPECT_NE(strStats.find("flaky_failures 1\n"), std::string::npos) << strStats;
    EXPECT_EQ(RunCommand({"env", "FAULTDISK=" VORNIK_FAULTDISK_PATH, strScript, "detach", strNode}), 0);
    EXPECT_NE(LoopBacking(strNode), strBacking);
    // A node it did not attach is refused.
    EXPECT_NE(RunCommand({strScript, "detach", strNode}), 0);
}

} // namespace
