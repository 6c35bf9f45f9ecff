/*
 * Checks what happens to a journal left by a run that died before its put-back, for a yes, a no, a
 * resized disk and a missing one. LeaveJournal builds that state on an 8 MiB image file, the case
 * then alters or removes the image, and OfferLeftJournals scans the cache folder with a scripted
 * asker in place of a user. The counts, the recorded messages, the journal file and the first byte
 * of the image must then agree on the outcome.
 */
#include "device/JournalOffer.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

constexpr uint64_t M = 1024 * 1024;

class CScriptedAsker : public CAsker {
  public:
    explicit CScriptedAsker(bool bAnswer) : m_bAnswer(bAnswer) {}
    bool Ask(const ASK_MESSAGE& m) override {
        m_asked.push_back(m.strText);
        return m_bAnswer;
    }
    void Tell(const ASK_MESSAGE& m) override { m_told.push_back(m.strText); }
    std::vector<std::string> m_asked, m_told;

  private:
    bool m_bAnswer;
};

// An image whose first 64 KiB were saved to a journal in the folder and then overwritten, as a
// run that died before its put-back leaves them.
std::string LeaveJournal(const CTempDir& dir, const std::string& strImage) {
    EXPECT_TRUE(MakeSparseFile(strImage, 8 * M));
    std::string strJournal = dir.File("cache/journal_card.img.vjournal");
    std::filesystem::create_directories(dir.File("cache"));
    int nErr = 0;
    // The image must exist at full size by now, since the journal takes its identity from the
    // opened device.
    auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
    std::string strError;
    auto pJournal = CJournal::Create(strJournal, GetJournalIdentity(strImage, *pDev), 0, strError);
    EXPECT_TRUE(pJournal) << strError;
    // Save comes before the overwrite, so the journal holds the zeros of the sparse file and not
    // the 0xAB junk.
    EXPECT_EQ(pJournal->Save(*pDev, 0, 64 * 1024).nErrno, 0);
    AlignedBuffer junk(64 * 1024);
    std::memset(junk.data(), 0xAB, junk.size());
    MarkJournalSectors(junk.data(), junk.size(), pJournal->Salt()); // as the run's writes are
    EXPECT_TRUE(pDev->Write(0, junk.data(), junk.size()).Complete(junk.size()));
    return strJournal;
}

// Returns the byte as 0 to 255, so 0xAB compares as 171 with no sign trouble; an unreadable or
// empty file gives -1, which matches neither expected value.
int FirstByte(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return f.get();
}

TEST(JournalOffer, OffersEachJournalAndKeepsWhatCannotOrShouldNotGoBack) {
    enum EDisk { Same, Resized, Gone };
    struct {
        const char* pszName;
        EDisk eDisk;
        bool bAnswer;
        bool bAsked;
        int nRestored, nKept;
        const char* pszToldPart;
    } cases[] = {
        {"yes puts the data back", Same, true, true, 1, 0, "The saved data is back on"},
        {"no keeps the journal", Same, false, true, 0, 1, "is kept; it is offered again"},
        {"another disk at the path", Resized, true, false, 0, 1, "belongs to another disk"},
        {"disk absent", Gone, true, false, 0, 1, "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        const std::string strJournal = LeaveJournal(dir, strImage);
        if (c.eDisk == Resized) {
            // Growing from 8 to 16 MiB changes the size but not the first 64 KiB, so the byte
            // check below still expects 0xAB.
            ASSERT_EQ(::truncate(strImage.c_str(), 16 * M), 0);
        }
        if (c.eDisk == Gone) {
            ASSERT_EQ(::unlink(strImage.c_str()), 0);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the folder is scanned.
        std::ofstream(dir.File("cache/other.txt")) << "not a journal";

        CScriptedAsker asker(c.bAnswer);
        std::vector<std::string> before;
        JOURNAL_OFFER_RESULT r = OfferLeftJournals(
            asker, dir.File("cache"), [&](const std::string& strDisk) { before.push_back(strDisk); });
        EXPECT_EQ(r.nRestored, c.nRestored);
        EXPECT_EQ(r.nKept, c.nKept);
        EXPECT_EQ(r.nFailed, 0);
        // ASSERT rather than EXPECT, because the next check indexes element 0.
        ASSERT_EQ(asker.m_asked.size(), c.bAsked ? 1u : 0u);
        if (c.bAsked) {
            EXPECT_NE(asker.m_asked[0].find(strImage), std::string::npos) << asker.m_asked[0];
        }
        ASSERT_EQ(asker.m_told.size(), 1u);
        EXPECT_NE(asker.m_told[0].find(c.pszToldPart), std::string::npos) << asker.m_told[0];
        // The callback must run once for a restored disk and not at all for a kept journal.
        EXPECT_EQ(before.size(), size_t(c.nRestored));
        EXPECT_EQ(std::filesystem::exists(strJournal), c.nRestored == 0);
        if (c.eDisk != Gone) {
            EXPECT_EQ(FirstByte(strImage), c.nRestored ? 0 : 0xAB);
        }
    }
}

} // namespace
