/*
 * Exercises the code that reads and commits 1, 2 or 4 MiB windows of a device in 512 KiB chunks,
 * together with the file dump, hex listing and position label. The first group of tests runs on
 * in-memory devices, where transfer hooks, bad sectors and a claimed capacity expose each chunk's
 * offset and outcome. The second group repeats reading and committing through real loop devices
 * backed by image files. Seeded byte patterns tie the two together: a block read from or written
 * to the wrong place no longer matches its reference.
 */
#include "inspect/RawWindow.h"
#include "device/PosixBlockDevice.h"
#include "inspect/HexListing.h"
#include "inspect/InspectWindow.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

// The same size and seed give the same bytes on each run, since unsigned overflow simply wraps.
// Different seeds keep the device's old content and the new data distinguishable.
std::vector<uint8_t> Pattern(size_t nBytes, uint32_t nSeed) {
    std::vector<uint8_t> v(nBytes);
    uint32_t x = nSeed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// A file that cannot be opened yields an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFileBytes(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(RawWindow, SizesAndOffsets) {
    EXPECT_EQ(RawWindowBytes(0), 1048576u);
    EXPECT_EQ(RawWindowBytes(1), 2097152u);
    EXPECT_EQ(RawWindowBytes(2), 4194304u);
    // Only indexes 0 to 2 name a window size; anything else gives 0 rather than a shifted value.
    EXPECT_EQ(RawWindowBytes(3), 0u);
    EXPECT_EQ(RawWindowBytes(-1), 0u);
    EXPECT_EQ(RawWindowOffset(12), 0xC00000u);
    // 2048 MiB is 2^31, one more than a signed 32-bit integer holds, and 4096 MiB is 2^32, one
    // more than an unsigned one holds.
    EXPECT_EQ(RawWindowOffset(2048), 0x80000000ull);
    EXPECT_EQ(RawWindowOffset(4096), 0x100000000ull);
}

TEST(RawWindow, ReadsInChunksWithProgressAtTrueOffsets) {
    struct {
        int nIndex;
        std::vector<int> percents;
    } const cases[] = {
        {0, {0, 50}},
        {1, {0, 25, 50, 75}},
        {2, {0, 12, 25, 37, 50, 62, 75, 87}},
    };
    for (const auto& c : cases) {
        const uint64_t nBytes = RawWindowBytes(c.nIndex);
        // 8 MiB stored, 8 GiB claimed: offsets past 4 GiB wrap onto the stored bytes, so the
        // transfers' own offsets show whether the position was computed in 64 bits.
        MemoryBlockDevice dev(8 << 20);
        dev.SetFakeCapacity(8ull << 30);
        auto ref = Pattern(dev.Data().size(), 7);
        dev.Data() = ref;
        std::vector<uint64_t> offsets;
        dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nLen) {
            offsets.push_back(nOffset);
            EXPECT_EQ(nLen, kRawChunkBytes);
        });
        std::vector<int> percents;
        AlignedBuffer buf(nBytes);
        // Progress is told as each chunk begins, rounded down, so 100 is not reported: with eight
        // chunks the second call gives 1 * 100 / 8 = 12.
        ASSERT_TRUE(ReadRawWindow(dev, RawWindowOffset(4097), buf.data(), nBytes,
                                  [&](int p) { percents.push_back(p); }));
        EXPECT_EQ(percents, c.percents);
        ASSERT_EQ(offsets.size(), c.percents.size());
        for (size_t k = 0; k < offsets.size(); ++k)
            EXPECT_EQ(offsets[k], 0x100100000ull + k * kRawChunkBytes);
        // 4097 MiB modulo the 8 MiB stored is 1 MiB, so the expected bytes begin there. Even the 4
        // MiB window ends at 5 MiB, before the stored bytes wrap again.
        EXPECT_EQ(0, std::memcmp(buf.data(), ref.data() + (1 << 20), nBytes));
    }
}

TEST(RawWindow, ReadFailureStillAttemptsEveryChunk) {
    MemoryBlockDevice dev(8 << 20);
    dev.AddBadSectors(2048 + 1, 1, MemoryBlockDevice::FailRead); // inside chunk 0 of MiB 1
    int nAttempts = 0;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t) { ++nAttempts; });
    AlignedBuffer buf(2 << 20);
    IoResult first;
    EXPECT_FALSE(ReadRawWindow(dev, RawWindowOffset(1), buf.data(), buf.size(), {}, &first));
    // Four attempts for a 2 MiB window mean that the failing first chunk neither ended the loop
    // nor was tried again.
    EXPECT_EQ(nAttempts, 4);
    EXPECT_EQ(first.nErrno, EIO);

    // A window that runs past the end comes back short, which is a failure too.
    MemoryBlockDevice small(3 << 20);
    AlignedBuffer buf2(2 << 20);
    // The window covers MiB 2 and 3 of a 3 MiB device: two chunks fit and the third starts exactly
    // at the end, so it moves 0 bytes without an errno. As first still holds EIO from the read
    // above, the call has to overwrite it.
    EXPECT_FALSE(ReadRawWindow(small, RawWindowOffset(2), buf2.data(), buf2.size(), {}, &first));
    EXPECT_EQ(first.nErrno, 0);
    EXPECT_EQ(first.nDone, 0u);
}

TEST(RawWindow, CommitWritesOnlyBytesFromTheView) {
    const uint64_t nBuffer = RawWindowBytes(0);
    struct {
        const char* pszName;
        uint64_t nViewBytes;
        bool bNullView;
    } const refused[] = {
        {"empty view", 0, true},
        {"view shorter than the buffer", nBuffer - 1, false},
        {"view of a smaller buffer", nBuffer / 2, false},
        {"view of a larger buffer", nBuffer * 2, false},
    };
    // Twice the buffer size, so that the largest refused case still points at enough real bytes.
    auto view = Pattern(nBuffer * 2, 3);
    for (const auto& c : refused) {
        MemoryBlockDevice dev(4 << 20);
        auto before = dev.Data();
        EXPECT_EQ(WriteRawWindow(dev, RawWindowOffset(1), c.bNullView ? nullptr : view.data(), c.nViewBytes,
                                 nBuffer),
                  RawCommitResult::ViewMismatch)
            << c.pszName;
        // The count also catches a write that happens to leave the content unchanged, which
        // comparing the data would miss.
        EXPECT_EQ(dev.WriteCount(), 0u) << c.pszName;
        EXPECT_EQ(dev.Data(), before) << c.pszName;
    }

    MemoryBlockDevice dev(4 << 20);
    dev.Data() = Pattern(4 << 20, 9);
    auto expected = dev.Data();
    // Only the MiB at offset 1 MiB is replaced; comparing the whole device then shows any byte
    // written outside the window.
    std::memcpy(expected.data() + (1 << 20), view.data(), nBuffer);
    std::vector<int> percents;
    EXPECT_EQ(WriteRawWindow(dev, RawWindowOffset(1), view.data(), nBuffer, nBuffer,
                             [&](int p) { percents.push_back(p); }),
              RawCommitResult::Written);
    EXPECT_EQ(percents, (std::vector<int>{0, 50}));
    EXPECT_EQ(dev.Data(), expected);
}

TEST(RawWindow, CommitFailureStillAttemptsEveryChunk) {
    MemoryBlockDevice dev(8 << 20);
    dev.AddBadSectors(1024, 1, MemoryBlockDevice::FailWrite); // chunk 0 of MiB 0
    auto view = Pattern(2 << 20, 4);
    int nAttempts = 0;
    dev.SetTransferHook([&](MemoryBlockDevice::Op, uint64_t, uint64_t) { ++nAttempts; });
    IoResult first;
    // The bad sector begins at byte 1024 * 512 = 524288, the second of four chunks, so the two
    // chunks after it must still be attempted.
    EXPECT_EQ(WriteRawWindow(dev, 0, view.data(), view.size(), view.size(), {}, &first),
              RawCommitResult::WriteFailed);
    EXPECT_EQ(first.nErrno, EIO);
    EXPECT_EQ(nAttempts, 4);

    MemoryBlockDevice gone(8 << 20);
    gone.VanishAfter(1);
    EXPECT_EQ(WriteRawWindow(gone, 0, view.data(), view.size(), view.size()), RawCommitResult::WriteFailed);
}

TEST(RawWindow, DumpWritesChunksAndTheExactBytes) {
    CTempDir dir;
    // For 524289 bytes the second chunk holds a single byte, and its progress is 524288 * 100 /
    // 524289, rounded down to 99. Zero bytes succeed without a progress call.
    struct {
        uint64_t nBytes;
        std::vector<int> percents;
    } const cases[] = {
        {1 << 20, {0, 50}},
        {(512 << 10) + 1, {0, 99}},
        {100, {0}},
        {0, {}},
    };
    for (const auto& c : cases) {
        auto data = Pattern(c.nBytes, 5);
        std::vector<int> percents;
        // Starts at a value that success must replace with 0.
        int nErr = -1;
        // The cases share one path and shrink from row to row, so a dump that did not truncate the
        // old file would leave a tail and fail the comparison.
        const std::string strFile = dir.File("dump.bin");
        ASSERT_TRUE(DumpBytesToFile(
            strFile, data.data(), c.nBytes, [&](int p) { percents.push_back(p); }, nErr));
        EXPECT_EQ(nErr, 0);
        EXPECT_EQ(percents, c.percents) << c.nBytes;
        EXPECT_EQ(ReadFileBytes(strFile), data) << c.nBytes;
    }
    int nErr = 0;
    uint8_t b = 0;
    // The parent directory does not exist, and the dump must report that instead of creating it.
    EXPECT_FALSE(DumpBytesToFile(dir.File("missing/dump.bin"), &b, 1, {}, nErr));
    EXPECT_EQ(nErr, ENOENT);
}

TEST(HexListing, RowsInTheViewLayout) {
    // Index 3 gets 0x3E + 3 = 0x41, the letter A, and index 19 gets 0x51, the letter Q. The first
    // three bytes are then replaced by values that the text column shows as dots.
    std::vector<uint8_t> v(20);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(0x3E + i);
    v[0] = 0x00;
    v[1] = 0x7F;
    v[2] = 0xFF;
    struct {
        size_t nBytes;
        uint64_t nBase;
        std::string strExpected;
    } const cases[] = {
        {0, 0, ""},
        {3, 0, "00000000  00 7F FF                                         ...\n"},
        {20, 0xC00000,
         "00C00000  00 7F FF 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D  ...ABCDEFGHIJKLM\n"
         "00C00010  4E 4F 50 51                                      NOPQ\n"},
        // The address column widens when the addresses need more than eight digits.
        {17, 0x100000000ull,
         "100000000  00 7F FF 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D  ...ABCDEFGHIJKLM\n"
         "100000010  4E                                               N\n"},
    };
    // Short rows are padded in the hex column, so the text column starts at the same place as in a
    // full row.
    for (const auto& c : cases)
        EXPECT_EQ(FormatHexListing(v.data(), c.nBytes, c.nBase), c.strExpected) << c.nBase;
}

TEST(InspectWindow, PositionLabelAndMediumSize) {
    // The position is right-aligned to five characters and grows beyond that, as 123456 shows. The
    // base is that position times 1 MiB in ten hex digits: 123456 is 0x1E240, giving 1E24000000.
    struct {
        int nPos, nMedium;
        const char* psz;
    } const cases[] = {
        {0, 0, "    0/0MB, Base:0000000000h"},
        {12, 954, "   12/954MB, Base:0000C00000h"},
        {2048, 15193, " 2048/15193MB, Base:0080000000h"},
        {4096, 15193, " 4096/15193MB, Base:0100000000h"},
        {123456, 999999, "123456/999999MB, Base:1E24000000h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatPositionLabel(c.nPos, c.nMedium), c.psz);
    // Sizes round down to whole MiB, and a result too large for an int is capped at INT_MAX
    // instead of turning negative.
    EXPECT_EQ(MediumSizeMB(0), 0);
    EXPECT_EQ(MediumSizeMB(kMiB - 1), 0);
    EXPECT_EQ(MediumSizeMB(1000341504ull), 954);
    EXPECT_EQ(MediumSizeMB(~0ull), INT_MAX);

    // An origin that was never assigned holds nothing. Once assigned, path, position and size must
    // all agree; each check below changes just one of them.
    VIEW_ORIGIN origin;
    EXPECT_FALSE(origin.Holds("", -1, 0));
    origin = {"/dev/sdb", 4096, 1 << 20};
    EXPECT_TRUE(origin.Holds("/dev/sdb", 4096, 1 << 20));
    EXPECT_FALSE(origin.Holds("/dev/sdc", 4096, 1 << 20));
    EXPECT_FALSE(origin.Holds("/dev/sdb", 4095, 1 << 20));
    EXPECT_FALSE(origin.Holds("/dev/sdb", 4096, 2 << 20));
}

// ---- on loop devices ----

class RawWindowLoop : public ::testing::Test {
  protected:
    void SetUp() override { VORNIK_REQUIRE_LOOP(); }
    // GoogleTest builds a new fixture for each test, so images are not shared, and the directory
    // outlives the loop device and handles that are local to the test body.
    CTempDir m_dir;
};

// The file must already exist: without O_CREAT or O_TRUNC only the given range changes and the
// image keeps its size. A short write counts as failure.
bool PwriteFile(const std::string& strPath, uint64_t nOffset, const std::vector<uint8_t>& data) {
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool bOk = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(nOffset)) ==
               static_cast<ssize_t>(data.size());
    ::close(fd);
    return bOk;
}

TEST_F(RawWindowLoop, ReadsAtZeroAndBeyondFourGiB) {
    const std::string strImage = m_dir.File("big.img");
    ASSERT_TRUE(MakeSparseFile(strImage, (4096ull + 8) << 20));
    // Both patterns are 4 MiB, enough for the largest window. Were the offset cut to 32 bits, the
    // read at 4096 MiB would return the low pattern.
    auto low = Pattern(4 << 20, 1);
    auto high = Pattern(4 << 20, 2);
    ASSERT_TRUE(PwriteFile(strImage, 0, low));
    ASSERT_TRUE(PwriteFile(strImage, RawWindowOffset(4096), high));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(strImage)) << loop.Error();
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(loop.Node(), PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    for (int nIndex : {0, 1, 2}) {
        const uint64_t nBytes = RawWindowBytes(nIndex);
        AlignedBuffer buf(nBytes);
        ASSERT_TRUE(ReadRawWindow(*dev, RawWindowOffset(0), buf.data(), nBytes));
        EXPECT_EQ(0, std::memcmp(buf.data(), low.data(), nBytes));
        ASSERT_TRUE(ReadRawWindow(*dev, RawWindowOffset(4096), buf.data(), nBytes));
        EXPECT_EQ(0, std::memcmp(buf.data(), high.data(), nBytes));
    }
    // The last window that fits, and one that does not.
    AlignedBuffer buf(RawWindowBytes(2));
    // The image is 4104 MiB long: 4100 + 4 ends exactly there, while 4101 + 4 runs 1 MiB past it.
    EXPECT_TRUE(ReadRawWindow(*dev, RawWindowOffset(4096 + 4), buf.data(), buf.size()));
    EXPECT_FALSE(ReadRawWindow(*dev, RawWindowOffset(4096 + 5), buf.data(), buf.size()));
}

TEST_F(RawWindowLoop, CommitChangesExactlyTheEditedBytes) {
    const std::string strImage = m_dir.File("card.img");
    const uint64_t nDisk = 16 << 20;
    ASSERT_TRUE(MakeSparseFile(strImage, nDisk));
    const auto before = Pattern(nDisk, 11);
    ASSERT_TRUE(PwriteFile(strImage, 0, before));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(strImage)) << loop.Error();

    const uint64_t nWindow = RawWindowBytes(1);
    const uint64_t nOffset = RawWindowOffset(5);
    std::vector<uint8_t> view(nWindow);
    {
        // The read-write handle and its buffer live only in this scope, so the check below reads
        // through a newly opened one.
        int nErr = 0;
        auto dev = PosixBlockDevice::Open(loop.Node(), PosixBlockDevice::ReadWrite, nErr);
        ASSERT_TRUE(dev) << nErr;
        AlignedBuffer buf(nWindow);
        ASSERT_TRUE(ReadRawWindow(*dev, nOffset, buf.data(), nWindow));
        std::memcpy(view.data(), buf.data(), nWindow);
        // The edits sit on both sides of a sector boundary, at the start of the second chunk and
        // at both ends of the window. Inverting a byte always changes it, so exactly five bytes
        // must differ.
        const size_t edits[] = {0, 511, 512, kRawChunkBytes, nWindow - 1};
        for (size_t i : edits)
            view[i] = static_cast<uint8_t>(~view[i]);
        ASSERT_EQ(WriteRawWindow(*dev, nOffset, view.data(), nWindow, nWindow), RawCommitResult::Written);
    }
    auto expected = before;
    std::memcpy(expected.data() + nOffset, view.data(), nWindow);
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(loop.Node(), PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    AlignedBuffer all(nDisk);
    // The length need not be one of the three window sizes; here the whole 16 MiB disk is read in
    // one call.
    ASSERT_TRUE(ReadRawWindow(*dev, 0, all.data(), nDisk));
    size_t nDiffering = 0;
    for (size_t i = 0; i < nDisk; ++i)
        nDiffering += all.data()[i] != before[i];
    EXPECT_EQ(nDiffering, 5u);
    // The count alone would not show where the changes landed; this comparison fixes their
    // positions and values.
    EXPECT_EQ(0, std::memcmp(all.data(), expected.data(), nDisk));
}

} // namespace
