#include "device/Journal.h"
#include "device/JournalOffer.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <unistd.h>

namespace {

constexpr uint64_t K = 1024;
constexpr uint64_t M = 1024 * K;
constexpr uint64_t kBlock = 64 * K;
// The blocks a run saved and overwrote, oldest first.
constexpr uint64_t kOffsets[] = {0, 1 * M, 2 * M, 3 * M, 5 * M, 7 * M};
constexpr size_t kBlocks = std::size(kOffsets);
// The user's disk is blank there (zero bytes): its entry is a header alone.
constexpr size_t kBlankBlock = 2;

std::vector<uint8_t> ReadFile(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& strPath, const std::vector<uint8_t>& data) {
    std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<uint8_t> UserData(uint64_t nSeed) {
    std::vector<uint8_t> data(8 * M);
    std::mt19937_64 rng(nSeed);
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    return data;
}

class CYes : public CAsker {
    bool Ask(const ASK_MESSAGE&) override { return true; }
    void Tell(const ASK_MESSAGE&) override {}
};

// A card image whose blocks a run saved in a journal and overwrote with its own (salted) data,
// and that then died before the put-back: what the disk and the journal hold afterwards.
struct LEFT_RUN {
    std::string strImage, strJournal;
    std::vector<uint8_t> original; // the disk before the run
    std::vector<uint8_t> overwritten;
    uint64_t nSalt = 0;
    uint64_t nJournalHeadBytes = 0; // the journal's size before the first entry
};

LEFT_RUN LeaveRun(const CTempDir& dir, const std::string& strImage, size_t nOverwritten = kBlocks) {
    LEFT_RUN run;
    run.strImage = strImage;
    run.strJournal = dir.File("run.vjournal");
    run.original = UserData(1);
    std::fill_n(run.original.begin() + std::ptrdiff_t(kOffsets[kBlankBlock]), kBlock, uint8_t(0));
    WriteFile(strImage, run.original);
    int nErr = 0;
    auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
    EXPECT_TRUE(pDev) << nErr;
    std::string strError;
    auto pJournal = CJournal::Create(run.strJournal, GetJournalIdentity(strImage, *pDev), 0, strError);
    EXPECT_TRUE(pJournal) << strError;
    run.nSalt = pJournal->Salt();
    run.nJournalHeadBytes = std::filesystem::file_size(run.strJournal);
    AlignedBuffer ours(kBlock);
    std::memset(ours.data(), 0x5A, kBlock);
    MarkJournalSectors(ours.data(), kBlock, run.nSalt);
    for (size_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(pJournal->Save(*pDev, kOffsets[i], kBlock).nErrno, 0);
        if (i < nOverwritten) {
            EXPECT_TRUE(pDev->Write(kOffsets[i], ours.data(), kBlock).Complete(kBlock));
        }
    }
    pDev.reset();
    pJournal.reset(); // the run dies here
    run.overwritten = ReadFile(strImage);
    return run;
}

// Where entry i (0 = oldest) begins in the journal file: entries follow the header and commit
// record, each a 48-byte header and its data (none for the blank block).
uint64_t EntryAt(const LEFT_RUN& run, size_t i) {
    uint64_t nAt = run.nJournalHeadBytes;
    for (size_t j = 0; j < i; ++j)
        nAt += 48 + (j == kBlankBlock ? 0 : kBlock);
    return nAt;
}

// A new journal in dir for the in-memory card dev (node "/dev/card").
std::unique_ptr<CJournal> CardJournal(const CTempDir& dir, const BlockDevice& dev) {
    JOURNAL_IDENTITY id;
    id.strNode = "/dev/card";
    id.nSize = dev.Size();
    id.nSectorSize = dev.SectorSize();
    std::string strError;
    auto pJournal = CJournal::Create(dir.File("j"), id, 0, strError);
    EXPECT_TRUE(pJournal) << strError;
    return pJournal;
}

void FlipByte(const std::string& strPath, uint64_t nAt) {
    std::fstream f(strPath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(nAt));
    char c = 0;
    f.get(c);
    f.seekp(std::streamoff(nAt));
    f.put(char(c ^ 0x10));
}

// Every way a left journal can be wrong, and the one where it is right: a refused restore writes
// nothing (the disk keeps what the run left) and keeps the journal; an accepted one puts the
// disk back byte for byte and deletes it.
TEST(Journal, LeftJournalGoesBackOnlyWholeAndOnlyToItsDisk) {
    enum EDamage {
        None,
        CutMidEntry,
        CutAfterTwoEntries,
        EntryHeaderAltered,
        BlankEntryAltered,
        OldestDataAltered,
        CommitRecordAltered,
        SameSizeOtherImage,
        DiskWrittenSince,
        LiveRun,
        SomeBlocksNeverOverwritten,
    };
    struct {
        const char* pszName;
        EDamage eDamage;
        bool bRestored;
        const char* pszWhy;
    } cases[] = {
        {"intact", None, true, ""},
        {"cut in the middle of an entry", CutMidEntry, false, "cut short or damaged after entry 5 of 6"},
        {"cut after two entries", CutAfterTwoEntries, false, "after entry 2 of 6"},
        {"an entry header altered", EntryHeaderAltered, false, "after entry 3 of 6"},
        {"the blank block's entry altered", BlankEntryAltered, false, "after entry 2 of 6"},
        {"the oldest entry's data altered", OldestDataAltered, false, "copy of offset 0x0 is damaged"},
        {"the commit record altered", CommitRecordAltered, false, "commit record is damaged"},
        {"another image of the same size at the path", SameSizeOtherImage, false, "belongs to another disk"},
        {"a saved block written since", DiskWrittenSince, false, "holds neither the data saved from it"},
        {"the run still holds it", LiveRun, false, "is in use"},
        {"blocks the run never overwrote", SomeBlocksNeverOverwritten, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        LEFT_RUN run =
            LeaveRun(dir, dir.File("card.img"), c.eDamage == SomeBlocksNeverOverwritten ? 3 : kBlocks);
        std::vector<uint8_t> expectedIfRefused = run.overwritten;
        std::unique_ptr<CJournal> pLive;
        switch (c.eDamage) {
        case None:
            ASSERT_EQ(std::filesystem::file_size(run.strJournal), EntryAt(run, kBlocks));
            break;
        case SomeBlocksNeverOverwritten:
            break;
        case CutMidEntry:
            std::filesystem::resize_file(run.strJournal, EntryAt(run, 5) + 48 + kBlock / 2);
            break;
        case CutAfterTwoEntries:
            std::filesystem::resize_file(run.strJournal, EntryAt(run, 2));
            break;
        case EntryHeaderAltered:
            FlipByte(run.strJournal, EntryAt(run, 3) + 9); // its device offset
            break;
        case BlankEntryAltered:
            FlipByte(run.strJournal, EntryAt(run, kBlankBlock) + 17); // its length
            break;
        case OldestDataAltered:
            FlipByte(run.strJournal, EntryAt(run, 0) + 48 + 100);
            break;
        case CommitRecordAltered:
            FlipByte(run.strJournal, EntryAt(run, 0) - 20);
            break;
        case SameSizeOtherImage: {
            // A new file under the old name: same size, same path, another inode.
            expectedIfRefused = UserData(2);
            WriteFile(run.strImage + ".new", expectedIfRefused);
            ASSERT_EQ(::rename((run.strImage + ".new").c_str(), run.strImage.c_str()), 0);
            break;
        }
        case DiskWrittenSince:
            std::memset(expectedIfRefused.data() + kOffsets[4] + 4096, 0x33, 512);
            WriteFile(run.strImage, expectedIfRefused);
            break;
        case LiveRun: {
            std::string strError;
            pLive = CJournal::Open(run.strJournal, strError);
            ASSERT_TRUE(pLive) << strError;
            break;
        }
        }
        CYes yes;
        JOURNAL_FILE_RESTORE r = RestoreJournalFile(run.strJournal, yes);
        const std::string strText = RestoreOutcomeText(r);
        EXPECT_EQ(r.bOk, c.bRestored) << strText;
        EXPECT_NE(strText.find(c.pszWhy), std::string::npos) << strText;
        EXPECT_TRUE(ReadFile(run.strImage) == (c.bRestored ? run.original : expectedIfRefused));
        EXPECT_EQ(std::filesystem::exists(run.strJournal), !c.bRestored);
        if (c.eDamage == SomeBlocksNeverOverwritten) {
            EXPECT_EQ(r.restore.nBytes, 3 * kBlock);
            EXPECT_EQ(r.restore.nAlreadyBytes, 3 * kBlock);
        }
    }
}

// Asked for, a damaged journal puts back what checks and names what it cannot; the journal
// stays.
TEST(Journal, PartialRestoreNamesWhatCouldNotGoBack) {
    CTempDir dir;
    LEFT_RUN run = LeaveRun(dir, dir.File("card.img"));
    FlipByte(run.strJournal, EntryAt(run, 1) + 48 + 7); // entry 1's data
    std::filesystem::resize_file(run.strJournal, EntryAt(run, 4));
    CYes yes;
    JOURNAL_FILE_RESTORE r = RestoreJournalFile(run.strJournal, yes, true);
    const std::string strText = RestoreOutcomeText(r);
    EXPECT_FALSE(r.bOk) << strText;
    EXPECT_EQ(r.restore.nBytes, 3 * kBlock) << strText;
    EXPECT_EQ(r.restore.nUnknownEntries, 2u);
    ASSERT_EQ(r.restore.missing.size(), 1u);
    EXPECT_EQ(r.restore.missing[0].first, kOffsets[1]);
    EXPECT_NE(strText.find("Bytes 1048576-1114111 could not be put back"), std::string::npos) << strText;
    EXPECT_NE(strText.find("2 further saved blocks"), std::string::npos) << strText;
    const std::vector<uint8_t> now = ReadFile(run.strImage);
    for (size_t i = 0; i < kBlocks; ++i) {
        const bool bBack = i == 0 || i == 2 || i == 3;
        const auto& expected = bBack ? run.original : run.overwritten;
        EXPECT_TRUE(std::equal(now.begin() + long(kOffsets[i]), now.begin() + long(kOffsets[i] + kBlock),
                               expected.begin() + long(kOffsets[i])))
            << "block " << i;
    }
    EXPECT_TRUE(std::filesystem::exists(run.strJournal));
}

// A put-back on a card with bad sectors: what does not read back as saved is named, sector by
// sector, and every other block still goes back; only a card that stops answering ends it early.
TEST(Journal, PutBackGoesOnPastSectorsThatDoNotReadBack) {
    using GAP = JOURNAL_RESTORE::GAP;
    struct CASE {
        const char* pszName;
        std::function<void(MemoryBlockDevice&)> fnFault; // after the run overwrote the blocks
        std::vector<GAP> gaps;
        bool bEndsEarly; // the card is gone: no gap list, the offset that did not go back
    } cases[] = {
        {"sectors that flip a bit",
         [](MemoryBlockDevice& d) { d.AddBitFlips(2 * M / 512 + 2, 2); },
         {{2 * M + 1024, 1024, GAP::Differs}},
         false},
        {"a sector that reads no more",
         [](MemoryBlockDevice& d) { d.AddBadSectors(5 * M / 512 + 7, 1, MemoryBlockDevice::FailRead); },
         {{5 * M + 7 * 512, 512, GAP::Unreadable}},
         false},
        {"a sector that takes no writes",
         [](MemoryBlockDevice& d) { d.AddBadSectors(3 * M / 512, 1, MemoryBlockDevice::FailWrite); },
         {{3 * M, 512, GAP::WriteFails}},
         false},
        {"a card that went away", [](MemoryBlockDevice& d) { d.VanishAfter(4); }, {}, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        MemoryBlockDevice dev(8 * M);
        const std::vector<uint8_t> original = UserData(2);
        dev.Data() = original;
        auto pJournal = CardJournal(dir, dev);
        ASSERT_TRUE(pJournal);
        AlignedBuffer ours(kBlock);
        std::memset(ours.data(), 0x5A, kBlock);
        for (uint64_t nAt : kOffsets) {
            ASSERT_EQ(pJournal->Save(dev, nAt, kBlock).nErrno, 0);
            ASSERT_TRUE(dev.Write(nAt, ours.data(), kBlock).Complete(kBlock));
        }
        c.fnFault(dev);
        const JOURNAL_RESTORE r = pJournal->Restore(dev);
        EXPECT_FALSE(r.bOk);
        EXPECT_TRUE(std::filesystem::exists(dir.File("j"))); // the saved data stays
        if (c.bEndsEarly) {
            EXPECT_NE(r.nFailedOffset, UINT64_MAX) << r.strError;
            continue;
        }
        EXPECT_EQ(r.nFailedOffset, UINT64_MAX) << r.strError;
        ASSERT_EQ(r.gaps.size(), c.gaps.size()) << r.strError;
        for (size_t i = 0; i < c.gaps.size(); ++i) {
            EXPECT_EQ(r.gaps[i].nOffset, c.gaps[i].nOffset);
            EXPECT_EQ(r.gaps[i].nBytes, c.gaps[i].nBytes);
            EXPECT_EQ(int(r.gaps[i].eKind), int(c.gaps[i].eKind));
        }
        EXPECT_EQ(r.nEntries, kBlocks - 1) << r.strError;
        // Every block holds the user's data again, the bad sectors' bytes included (a sector that
        // refused the write keeps the run's).
        for (uint64_t nAt : kOffsets)
            for (uint64_t n = nAt; n < nAt + kBlock; n += 512) {
                const bool bRefused = c.gaps[0].eKind == GAP::WriteFails && n == c.gaps[0].nOffset;
                EXPECT_EQ(
                    std::memcmp(dev.Data().data() + n, bRefused ? ours.data() : original.data() + n, 512), 0)
                    << "sector at " << n;
            }
    }
}

// A put-back told that writes past a point were not kept reads the blocks there first and leaves
// those that hold their saved bytes, and only those: whatever the card did with the run's
// writes, and also when the point is wrong (a card that wraps), every block reads back as the
// user's data. Saved in this order, each then overwritten: 1 MiB, 5 MiB, 6 MiB, 3 MiB, 6 MiB +
// one block; the card stores 4 MiB and claims 8.
TEST(Journal, PutBackOnlyReadsBlocksPastTheKeptEndThatHoldTheirSavedBytes) {
    constexpr uint64_t kReal = 4 * M;
    constexpr uint64_t kSaved[] = {1 * M, 5 * M, 6 * M, 3 * M, 6 * M + kBlock};
    struct CASE {
        const char* pszName;
        std::function<void(MemoryBlockDevice&)> fnCard;
        uint64_t nAlreadyBytes; // left as they were: saved past the kept end, not changed since
    } cases[] = {
        {"limbo", [](MemoryBlockDevice& d) { d.SetLimbo(2 * kReal); }, 3 * kBlock},
        // The cache serves the last write past the end: that block reads as the run's.
        {"limbo behind a cache of one block",
         [](MemoryBlockDevice& d) {
             d.SetLimbo(2 * kReal);
             d.SetWriteCacheBeyondEnd(kBlock);
         },
         2 * kBlock},
        // 5 MiB shares its cell with 1 MiB, 6 MiB and the block after it theirs with 2 MiB and
        // the block after that: every write of the run is kept somewhere.
        {"wraparound", [](MemoryBlockDevice& d) { d.SetFakeCapacity(2 * kReal); }, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        MemoryBlockDevice dev(kReal);
        c.fnCard(dev);
        std::vector<uint8_t> user = UserData(3);
        user.resize(kReal);
        dev.Data() = user;
        std::vector<std::vector<uint8_t>> before; // what each block read as, before the run
        for (uint64_t nAt : kSaved) {
            before.emplace_back(kBlock);
            ASSERT_TRUE(dev.Read(nAt, before.back().data(), kBlock).Complete(kBlock));
        }
        auto pJournal = CardJournal(dir, dev);
        ASSERT_TRUE(pJournal);
        AlignedBuffer ours(kBlock);
        for (uint64_t nAt : kSaved) {
            ASSERT_EQ(pJournal->Save(dev, nAt, kBlock).nErrno, 0);
            std::memset(ours.data(), int(nAt / kBlock), kBlock);
            MarkJournalSectors(ours.data(), kBlock, pJournal->Salt());
            ASSERT_TRUE(dev.Write(nAt, ours.data(), kBlock).Complete(kBlock));
        }
        JOURNAL_RESTORE_OPTIONS options;
        options.unkept.emplace_back(kReal, 2 * kReal);
        const JOURNAL_RESTORE r = pJournal->Restore(dev, options);
        EXPECT_TRUE(r.bOk) << r.strError;
        EXPECT_EQ(r.nAlreadyBytes, c.nAlreadyBytes);
        EXPECT_EQ(r.nBytes + r.nAlreadyBytes, std::size(kSaved) * kBlock);
        EXPECT_TRUE(dev.Data() == user);
        AlignedBuffer now(kBlock);
        for (size_t i = 0; i < std::size(kSaved); ++i) {
            ASSERT_TRUE(dev.Read(kSaved[i], now.data(), kBlock).Complete(kBlock));
            EXPECT_EQ(std::memcmp(now.data(), before[i].data(), kBlock), 0) << "block at " << kSaved[i];
        }
    }
}

// A journal names its disk by the image's full path: made for a relative "card.img" in one
// folder, it never goes to the "card.img" of another.
TEST(Journal, RelativeImagePathNamesOneFile) {
    CTempDir dirA, dirB;
    const std::string strCwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dirA.Path().c_str()), 0);
    LEFT_RUN run = LeaveRun(dirA, "card.img");
    ASSERT_EQ(::chdir(dirB.Path().c_str()), 0);
    const std::vector<uint8_t> other = UserData(3);
    WriteFile("card.img", other);
    CYes yes;
    JOURNAL_FILE_RESTORE r = RestoreJournalFile(run.strJournal, yes);
    ASSERT_EQ(::chdir(strCwd.c_str()), 0);
    EXPECT_TRUE(r.bOk) << RestoreOutcomeText(r);
    EXPECT_EQ(r.strDisk, std::filesystem::canonical(dirA.File("card.img")).string());
    EXPECT_TRUE(ReadFile(dirA.File("card.img")) == run.original);
    EXPECT_TRUE(ReadFile(dirB.File("card.img")) == other);
    EXPECT_NE(JournalPathFor(dirA.File("card.img")), JournalPathFor(dirB.File("card.img")));
}

// An image a run writes to is held: a second writer is refused, as O_EXCL refuses one on a
// block device.
TEST(Journal, ImageFileHasOneWriter) {
    CTempDir dir;
    ASSERT_TRUE(MakeSparseFile(dir.File("card.img"), M));
    int nErr = 0;
    auto pFirst = PosixBlockDevice::Open(dir.File("card.img"), PosixBlockDevice::ReadWrite, nErr);
    ASSERT_TRUE(pFirst) << nErr;
    EXPECT_FALSE(PosixBlockDevice::Open(dir.File("card.img"), PosixBlockDevice::ReadWrite, nErr));
    EXPECT_EQ(nErr, EBUSY);
    EXPECT_TRUE(PosixBlockDevice::Open(dir.File("card.img"), PosixBlockDevice::ReadOnly, nErr));
    pFirst.reset();
    EXPECT_TRUE(PosixBlockDevice::Open(dir.File("card.img"), PosixBlockDevice::ReadWrite, nErr));
}

} // namespace
