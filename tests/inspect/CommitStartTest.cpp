#include "inspect/CommitStart.h"
#include "common/Units.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Answers questions from a script (no when it runs out) and records each as "ask|text" or
// "tell|text".
class CScriptedAsker : public CAsker {
  public:
    explicit CScriptedAsker(std::deque<bool> answers) : m_answers(std::move(answers)) {}
    bool Ask(const ASK_MESSAGE& m) override {
        m_calls.push_back("ask|" + m.strCaption + "|" + m.strText);
        if (m_answers.empty())
            return false;
        bool bYes = m_answers.front();
        m_answers.pop_front();
        return bYes;
    }
    void Tell(const ASK_MESSAGE& m) override { m_calls.push_back("tell|" + m.strText); }

    std::vector<std::string> m_calls;

  private:
    std::deque<bool> m_answers;
};

enum EView { kViewOfThisWindow, kViewOfAnotherPosition, kViewCutShort, kNoDrive, kNoMedium };

struct COMMIT_CASE {
    const char* szName;
    EView eView;
    bool bMounted; // the image is looped and that loop device mounted (a fake system tree)
    std::deque<bool> answers;
    COMMIT_REFUSAL eRefusal;
    const char* szLog; // "<mnt>" stands for the mount point, "<err>" for why unmounting failed
    int nQuestions;    // how many of: the write question, the unmount question
};

std::ostream& operator<<(std::ostream& os, const COMMIT_CASE& c) {
    return os << c.szName;
}

class PrepareCommitTest : public ::testing::TestWithParam<COMMIT_CASE> {};

// The write question always comes first; the checks follow in order; the unmount question only
// for a mounted disk; the drive is opened only when everything passed.
TEST_P(PrepareCommitTest, ChecksAndAsksInOrder) {
    const COMMIT_CASE& c = GetParam();
    CTempDir dir;
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 16 * kMiB));
    const std::string strMount = dir.File("mnt"); // a plain folder: unmounting it fails
    fs::create_directories(strMount);

    // A system where loop9 serves the image and is mounted on strMount.
    SYSTEM_ROOTS roots;
    roots.strSys = dir.File("sys");
    roots.strMountInfo = dir.File("mountinfo");
    std::ofstream(roots.strMountInfo) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    if (c.bMounted) {
        fs::create_directories(roots.strSys + "/class/block/loop9/loop");
        std::ofstream(roots.strSys + "/class/block/loop9/dev") << "7:99\n";
        std::ofstream(roots.strSys + "/class/block/loop9/loop/backing_file")
            << fs::canonical(strImage).string() << "\n";
        std::ofstream(roots.strMountInfo, std::ios::app)
            << "36 22 7:99 / " << strMount << " rw,relatime shared:1 - ext4 /dev/loop9 rw\n";
    }

    COMMIT_REQUEST request;
    request.strDrive = c.eView == kNoDrive ? std::string() : strImage;
    request.nMediumMB = c.eView == kNoMedium ? 0 : 16;
    request.nPositionMB = 3;
    request.nBytes = 2 * kMiB;
    request.origin = {strImage, c.eView == kViewOfAnotherPosition ? 4 : 3, 2 * kMiB};
    request.nViewBytes = c.eView == kViewCutShort ? kMiB : 2 * kMiB;

    CScriptedAsker asker(c.answers);
    PREPARED_COMMIT commit = PrepareCommit(request, asker, roots);
    EXPECT_EQ(commit.eRefusal, c.eRefusal);
    std::string strLog = c.szLog;
    if (size_t n = strLog.find("<mnt>"); n != std::string::npos)
        strLog.replace(n, 5, strMount);
    // umount2 of a folder that is no mount point: EINVAL for root, EPERM for anyone else.
    if (size_t n = strLog.find("<err>"); n != std::string::npos)
        strLog.replace(n, 5, std::strerror(::geteuid() == 0 ? EINVAL : EPERM));
    EXPECT_EQ(commit.strLog, strLog);
    // The first question names the disk it writes (node and size; an image has no model).
    const std::string strMedia = request.strDrive.empty() ? "" : " " + request.strDrive + " (16.00 MB)";
    const std::vector<std::string> questions = {"ask|Commit changes|Sure to commit changes to media" +
                                                    strMedia + "?",
                                                "ask|Commit changes|Commit writes raw sectors, which would "
                                                "corrupt the mounted file system.\nUnmount " +
                                                    strMount + " first?"};
    EXPECT_EQ(asker.m_calls, std::vector<std::string>(questions.begin(), questions.begin() + c.nQuestions));
    EXPECT_EQ(bool(commit.pDevice), c.eRefusal == COMMIT_READY);
    if (commit.Ready()) {
        EXPECT_EQ(commit.nOffset, 3 * kMiB);
        EXPECT_EQ(commit.nBytes, 2 * kMiB);
        AlignedBuffer sector(4096);
        EXPECT_TRUE(commit.pDevice->Write(3 * kMiB, sector.data(), 512).Complete(512))
            << "opened for writing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCommitTest,
    ::testing::Values(
        COMMIT_CASE{"DeclinedChecksNothingElse", kNoDrive, true, {false}, COMMIT_DECLINED, "", 1},
        COMMIT_CASE{"NoDrive", kNoDrive, false, {true}, COMMIT_EMPTY_DRIVE, "Empty drive.", 1},
        COMMIT_CASE{"NoMedium", kNoMedium, false, {true}, COMMIT_EMPTY_DRIVE, "Empty drive.", 1},
        COMMIT_CASE{"ViewOfAnotherPosition",
                    kViewOfAnotherPosition,
                    true,
                    {true},
                    COMMIT_VIEW_MISMATCH,
                    kInspectLogCommitRefused,
                    1},
        COMMIT_CASE{
            "ViewCutShort", kViewCutShort, false, {true}, COMMIT_VIEW_MISMATCH, kInspectLogCommitRefused, 1},
        COMMIT_CASE{"NotMountedOpensForWriting", kViewOfThisWindow, false, {true}, COMMIT_READY, "", 1},
        COMMIT_CASE{"UnmountDeclined",
                    kViewOfThisWindow,
                    true,
                    {true, false},
                    COMMIT_STILL_MOUNTED,
                    "Commit cancelled: <mnt> is still mounted.",
                    2},
        COMMIT_CASE{"UnmountFails",
                    kViewOfThisWindow,
                    true,
                    {true, true},
                    COMMIT_UNMOUNT_FAILED,
                    "Commit cancelled: Cannot unmount <mnt>: <err>.",
                    2}),
    [](const ::testing::TestParamInfo<COMMIT_CASE>& info) { return std::string(info.param.szName); });

} // namespace
