/*
 * Runs the two steps that stand between a chosen disk and raw writing, first the questions to the
 * user and then the opening, against an image file instead of a real disk. Mount lists, unmounting
 * and answers are faked through callbacks and a scripted asker, while the journal and the image
 * are real files in a temporary directory. Each table row sets up a journal state, the mounts seen
 * at each step and the answers, then states where the sequence must stop and what it may have
 * changed by then.
 */
#include "device/PrepareWrite.h"
#include "device/Journal.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

namespace {

constexpr uint64_t kImageBytes = 8 << 20;
// The part of the image that the simulated earlier run saves and overwrites; it starts at offset
// 0, where FirstByte() looks.
constexpr uint64_t kSavedBytes = 64 << 10;

// Plays the user from a list of prepared answers and keeps the questions, so a test can check how
// many were put.
class CScriptedAsker : public CAsker {
  public:
    // Takes the answers in order. The question is recorded before the queue is looked at, so one
    // without a prepared answer still counts, and it is answered no, which keeps an unexpected
    // question from agreeing to something.
    bool Ask(const ASK_MESSAGE& m) override {
        m_asked.push_back(m.strText);
        if (m_answers.empty())
            return false;
        bool bYes = m_answers.front();
        m_answers.pop_front();
        return bYes;
    }
    // Messages that need no answer are dropped and do not count as questions.
    void Tell(const ASK_MESSAGE&) override {}
    std::deque<bool> m_answers;
    std::vector<std::string> m_asked;
};

// Left is a journal that was closed before the disk is prepared, Live one that is still held open
// meanwhile.
enum class EJournal { None, Left, Live };

struct PREPARE_CASE {
    const char* pszName;
    EJournal eJournal;
    // What a no to restoring the journal leads to: Required stops the run, Offer lets it go on.
    ELeftJournal eLeft;
    std::vector<std::string> mountsAtQuestion; // what is mounted when the disk is confirmed
    std::vector<std::string> mountsAtOpen;     // ... and when it is opened
    std::deque<bool> answers;
    EPrepareStep eStep; // where it stops; None: opened
    // The exact number of questions put, so an extra one fails the case as much as a missing one.
    size_t nQuestions;
    bool bUnmounted;
    const char* pszErrorPart; // in strError, or in the log when it went on
    // Checked only when the case has a journal.
    bool bJournalBack;        // the saved data is on the disk again
};

void PrintTo(const PREPARE_CASE& c, std::ostream* os) {
    *os << c.pszName;
}

class PrepareWrite : public ::testing::TestWithParam<PREPARE_CASE> {
  protected:
    // Points XDG_CACHE_HOME into the temporary directory, so that the journals of these tests stay
    // apart from those of the user who runs them. The old value is copied into a string first,
    // because setenv() may invalidate the pointer that getenv() returned.
    void SetUp() override {
        m_strImage = m_dir.File("card.img");
        ASSERT_TRUE(MakeSparseFile(m_strImage, kImageBytes));
        const char* psz = std::getenv("XDG_CACHE_HOME");
        m_strOldCache = psz ? psz : "";
        // Tells a variable that was not set from one that was set but empty, so TearDown() can
        // restore either state.
        m_bHadCache = psz != nullptr;
        ::setenv("XDG_CACHE_HOME", m_dir.File("cache").c_str(), 1);
    }
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests, and it would name a directory that goes away with the fixture.
    void TearDown() override {
        if (m_bHadCache)
            ::setenv("XDG_CACHE_HOME", m_strOldCache.c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }

    // A run that saved the first 64 KiB under a journal and overwrote them; it stays open (a live
    // run) or is closed as a run that died leaves it.
    std::unique_ptr<CJournal> WriteUnderJournal() {
        std::filesystem::create_directories(m_dir.File("cache/vornik"));
        int nErr = 0;
        auto pDev = PosixBlockDevice::Open(m_strImage, PosixBlockDevice::ReadWrite, nErr);
        std::string strError;
        auto pJournal =
            CJournal::Create(JournalPathFor(m_strImage), GetJournalIdentity(m_strImage, *pDev), 0, strError);
        EXPECT_TRUE(pJournal) << strError;
        // Has to come before the write: the journal must hold the original zeros of the sparse
        // image. Saved afterwards, it would bring back the junk, and FirstByte() could not tell a
        // restored disk from an overwritten one.
        EXPECT_EQ(pJournal->Save(*pDev, 0, kSavedBytes).nErrno, 0);
        AlignedBuffer junk(kSavedBytes);
        std::memset(junk.data(), 0xAB, junk.size());
        // Marks the junk with this journal's salt before it is written. Byte 0 stays 0xAB, which
        // the checks on FirstByte() depend on.
        MarkJournalSectors(junk.data(), junk.size(), pJournal->Salt());
        EXPECT_TRUE(pDev->Write(0, junk.data(), junk.size()).Complete(junk.size()));
        // The caller decides how the run ended: keeping the pointer plays a live run, resetting it
        // a dead one. The device opened here is local to this function.
        return pJournal;
    }
    // 0 means the saved data is back, 0xAB that the junk is still there. The file is opened anew
    // for each call; if it cannot be read, get() returns EOF, which matches neither.
    int FirstByte() const {
        std::ifstream f(m_strImage, std::ios::binary);
        return f.get();
    }

    CTempDir m_dir;
    std::string m_strImage;
    std::string m_strOldCache;
    bool m_bHadCache = false;
};

// Each case stops at its step, with nothing unmounted or opened before the user agreed, and a
// left journal goes back only on yes; what the run goes on without is logged.
TEST_P(PrepareWrite, StopsAtItsStepAndChangesNothingUnasked) {
    const PREPARE_CASE& c = GetParam();
    // Declared at test scope so that a live journal stays open through both calls below.
    std::unique_ptr<CJournal> pLive;
    if (c.eJournal != EJournal::None)
        pLive = WriteUnderJournal();
    // Must happen before the disk is prepared, or the journal would still count as that of a
    // running writer.
    if (c.eJournal == EJournal::Left)
        pLive.reset();

    PREPARE_WRITE_REQUEST request;
    request.strDriveId = m_strImage;
    request.eLeftJournal = c.eLeft;
    int nMountsAsked = 0;
    bool bUnmounted = false;
    // The first call gets the mounts at the question, later calls those at opening. That lets a
    // row mount something between the two steps.
    request.system.fnMounts = [&](const std::string&) {
        const auto& points = nMountsAsked++ == 0 ? c.mountsAtQuestion : c.mountsAtOpen;
        std::vector<MOUNT_ENTRY> mounts;
        for (const auto& p : points)
            mounts.push_back(MOUNT_ENTRY{0, p, "/dev/loop9p1", "vfat"});
        return mounts;
    };
    // The assignment is also the return value: the call is recorded and reported as a success, and
    // nothing is really unmounted.
    request.system.fnUnmount = [&](const std::string&, std::string&) { return bUnmounted = true; };
    std::vector<std::string> log;
    request.fnLog = [&](const std::string& s, bool) { log.push_back(s); };
    CScriptedAsker asker;
    asker.m_answers = c.answers;

    // Both steps run in every case, even when the first one stops. The second must then leave the
    // disk unopened and eStep as it was: a declined unmount still has to read Question at the end.
    PREPARED_DISK disk = ConfirmDiskForWriting(request, asker);
    OpenConfirmedDisk(disk, request);

    EXPECT_EQ(disk.eStep, c.eStep) << disk.strError;
    EXPECT_EQ(disk.bOk, c.eStep == EPrepareStep::None);
    // A device is handed over exactly when the preparation succeeded.
    EXPECT_EQ(bool(disk.pDevice), disk.bOk);
    EXPECT_EQ(asker.m_asked.size(), c.nQuestions);
    // The first flag is set by the fake when it is called, the second is what the result claims;
    // the two must agree.
    EXPECT_EQ(bUnmounted, c.bUnmounted);
    EXPECT_EQ(disk.bUnmounted, c.bUnmounted);
    // Error and log are searched as one text, since the same message is an error when the run
    // stops and a log line when it goes on.
    std::string strSaid = disk.strError;
    for (const auto& s : log)
        strSaid += "|" + s;
    EXPECT_NE(strSaid.find(c.pszErrorPart), std::string::npos) << strSaid;
    if (c.eJournal != EJournal::None) {
        EXPECT_EQ(FirstByte(), c.bJournalBack ? 0 : 0xAB);
    }
}

// Some rows differ in one thing only. With /media/a mounted, yes unmounts it at opening and no
// stops at Question. When the left journal is kept, Required stops at Journal, while Offer opens
// the disk and logs the same words. A live journal refuses even under Offer, with 0 questions. In
// MountedAfterTheQuestion the first mount list is empty, so nothing is asked; the second has
// /media/b, and the run stops at Unmount without unmounting it.
INSTANTIATE_TEST_SUITE_P(Table, PrepareWrite,
                         ::testing::Values(PREPARE_CASE{"NothingMounted",
                                                        EJournal::None,
                                                        ELeftJournal::Required,
                                                        {},
                                                        {},
                                                        {},
                                                        EPrepareStep::None,
                                                        0,
                                                        false,
                                                        "",
                                                        false},
                                           PREPARE_CASE{"UnmountAgreedHappensAtOpen",
                                                        EJournal::None,
                                                        ELeftJournal::Required,
                                                        {"/media/a"},
                                                        {"/media/a"},
                                                        {true},
                                                        EPrepareStep::None,
                                                        1,
                                                        true,
                                                        "Unmounted /media/a.",
                                                        false},
                                           PREPARE_CASE{"UnmountDeclined",
                                                        EJournal::None,
                                                        ELeftJournal::Required,
                                                        {"/media/a"},
                                                        {"/media/a"},
                                                        {false},
                                                        EPrepareStep::Question,
                                                        1,
                                                        false,
                                                        "stay mounted",
                                                        false},
                                           // Mounted between the start and the first raw write (the speed
                                           // test's packet pass): nobody agreed to lose it.
                                           PREPARE_CASE{"MountedAfterTheQuestion",
                                                        EJournal::None,
                                                        ELeftJournal::Required,
                                                        {},
                                                        {"/media/b"},
                                                        {},
                                                        EPrepareStep::Unmount,
                                                        0,
                                                        false,
                                                        "/media/b of",
                                                        false},
                                           PREPARE_CASE{"LeftJournalGoesBackOnYes",
                                                        EJournal::Left,
                                                        ELeftJournal::Required,
                                                        {},
                                                        {},
                                                        {true},
                                                        EPrepareStep::None,
                                                        1,
                                                        false,
                                                        "",
                                                        true},
                                           PREPARE_CASE{"LeftJournalRequiredButKept",
                                                        EJournal::Left,
                                                        ELeftJournal::Required,
                                                        {},
                                                        {},
                                                        {false},
                                                        EPrepareStep::Journal,
                                                        1,
                                                        false,
                                                        "must go back before the disk is written",
                                                        false},
                                           PREPARE_CASE{"LeftJournalOfferedAndKept",
                                                        EJournal::Left,
                                                        ELeftJournal::Offer,
                                                        {},
                                                        {},
                                                        {false},
                                                        EPrepareStep::None,
                                                        1,
                                                        false,
                                                        "must go back before the disk is written",
                                                        false},
                                           PREPARE_CASE{"LiveJournalRefusesWithoutAsking",
                                                        EJournal::Live,
                                                        ELeftJournal::Offer,
                                                        {},
                                                        {},
                                                        {},
                                                        EPrepareStep::Journal,
                                                        0,
                                                        false,
                                                        "is writing to",
                                                        false}),
                         [](const ::testing::TestParamInfo<PREPARE_CASE>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the table.
                             return std::string(info.param.pszName);
                         });

} // namespace
