/*
 * Checks the steps around a scan that may have to ask or tell the user something: opening the
 * card, accepting or creating the recovery folder, and saving a find. The tests run on temporary
 * folders, sparse image files and in-memory disks. A scripted asker stands in for the user and
 * logs questions and notices as plain strings, so a test compares the whole conversation, its
 * order included, along with the returned result and what is left on disk. Saving is driven by a
 * table whose rows set up the old file, the rule, the answers and the source.
 */
#include "recover/RecoverStart.h"
#include "tests/support/MemoryBlockDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Answers questions from a script (no when it runs out) and records every question and notice
// as "ask|caption|tone|text" or "tell|caption|tone|text".
class CScriptedAsker : public CAsker {
  public:
    explicit CScriptedAsker(std::deque<bool> answers = {}) : m_answers(std::move(answers)) {}
    // The question is logged before the script is looked at, so it shows in m_calls even when no
    // answer is left.
    bool Ask(const ASK_MESSAGE& m) override {
        Record("ask", m);
        if (m_answers.empty())
            return false;
        bool bYes = m_answers.front();
        m_answers.pop_front();
        return bYes;
    }
    void Tell(const ASK_MESSAGE& m) override { Record("tell", m); }

    // Questions and notices share one list, which lets a test check their order among each other.
    std::vector<std::string> m_calls;

  private:
    // The tone goes in as its number, the same way kError, kPlain and kWarning are built, so a
    // notice reads as "tell|Vornik|" + kPlain + "|No selected drive!".
    void Record(const char* szKind, const ASK_MESSAGE& m) {
        m_calls.push_back(std::string(szKind) + "|" + m.strCaption + "|" + std::to_string(int(m.eTone)) +
                          "|" + m.strText);
    }
    std::deque<bool> m_answers;
};

// A file that cannot be opened reads as empty, so a test that must tell a missing file from an
// empty one has to ask fs::exists.
Bytes ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes can be read back as soon as this returns.
void WriteFile(const std::string& strPath, const Bytes& data) {
    std::ofstream(strPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Taken from the enum rather than written as digits, so the expected strings hold if its values
// are reordered.
const std::string kError = std::to_string(int(ASK_MESSAGE::Error));
const std::string kPlain = std::to_string(int(ASK_MESSAGE::Plain));
const std::string kWarning = std::to_string(int(ASK_MESSAGE::Warning));

// Each refusal is told once with the page's text and opens nothing; a readable image starts.
TEST(PrepareScanTest, RefusesInOrderAndTellsWhy) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 1 << 20));
    {
        // Each block has an asker of its own, so the log compared below starts empty.
        CScriptedAsker asker;
        PREPARED_SCAN scan = PrepareScan("", asker);
        EXPECT_EQ(scan.eRefusal, SCAN_NO_DRIVE);
        EXPECT_FALSE(scan.pDevice);
        EXPECT_EQ(asker.m_calls, std::vector<std::string>{"tell|Vornik|" + kPlain + "|No selected drive!"});
    }
    {
        CScriptedAsker asker;
        PREPARED_SCAN scan = PrepareScan(dir.File("missing.img"), asker);
        EXPECT_EQ(scan.eRefusal, SCAN_NO_ACCESS);
        EXPECT_FALSE(scan.pDevice);
        EXPECT_EQ(asker.m_calls,
                  std::vector<std::string>{"tell|ERROR|" + kError + "|Unable to access drive"});
    }
    {
        CScriptedAsker asker;
        PREPARED_SCAN scan = PrepareScan(strImage, asker);
        ASSERT_TRUE(scan.Ready());
        EXPECT_TRUE(asker.m_calls.empty());
        EXPECT_EQ(scan.params.szDevice, strImage);
        ASSERT_TRUE(scan.pDevice);
        EXPECT_EQ(scan.pDevice->Size(), 1u << 20);
        // Opened for reading only: the card is never written.
        Bytes sector(512, 0xAA);
        // A whole 512-byte sector at offset 0, from an AlignedBuffer: the request itself gives no
        // cause to fail, which leaves the way the device was opened.
        AlignedBuffer buffer(4096);
        std::copy(sector.begin(), sector.end(), buffer.data());
        EXPECT_FALSE(scan.pDevice->Write(0, buffer.data(), 512).Complete(512));
    }
}

// A folder on another disk is accepted without a word, whatever the rule.
TEST(AcceptRecoveryFolderTest, FolderElsewhereAsksNothing) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 1 << 20));
    // The image file lies in the very folder that is offered, and that must not count as the same
    // disk. The asker has no answers and would say no, so acceptance cannot come from a question.
    for (SAVE_RULE eRule : {SAVE_ASK_USER, SAVE_REFUSE_RISKS}) {
        CScriptedAsker asker;
        EXPECT_TRUE(AcceptRecoveryFolder(dir.Path(), strImage, eRule, asker));
        EXPECT_TRUE(asker.m_calls.empty());
    }
}

// One save: the fields up to bBadSector set the stage, the rest is what must come out of it. The
// rows below fill the fields by position, so a field added or moved here shifts their meaning.
struct SAVE_CASE {
    const char* szName;
    bool bExisting; // "IMG_3.JPG" holds 100000 other bytes before the save
    SAVE_RULE eRule;
    // A row may hold an answer that must stay unused: ExistingIsNeverReplacedUnderRefusal offers a
    // yes, yet its calls list no question.
    std::deque<bool> answers;
    bool bSourceOpen; // else the source is opened from szDevice, which names no disk
    bool bBadSector;  // the photo's second sector cannot be read
    SAVE_RESULT eResult;
    std::vector<std::string> calls;
    const char* szFile; // "photo", "old", "empty" or "none": what the file holds afterwards
};

// GoogleTest prints a failing parameter through this operator instead of dumping its bytes. It has
// to stay in the namespace of SAVE_CASE to be found.
std::ostream& operator<<(std::ostream& os, const SAVE_CASE& c) {
    return os << c.szName;
}

// <dir> stands for the temporary folder, which is known only once the test runs and is filled in
// there. This has to stay below kWarning, as globals of one file are initialized in the order they
// are defined.
const std::string kOverwrite = "ask|Confirm|" + kWarning + "|<dir>/IMG_3.JPG already exists, overwrite file?";

class SaveFoundImageTest : public ::testing::TestWithParam<SAVE_CASE> {};

// The file is written only as the rule and the answer allow; a declined question or a refusal
// leaves the old file byte for byte, and the question comes before the card is opened.
TEST_P(SaveFoundImageTest, WritesOnlyWhatTheRuleAllows) {
    const SAVE_CASE& c = GetParam();
    CTempDir dir;
    auto pDisk = std::make_unique<MemoryBlockDevice>(1 << 20, 512);
    // The fixed seed gives the same disk on every run, and the random bytes make a copy taken from
    // a wrong offset differ from the photo.
    std::mt19937 rng(7);
    for (auto& by : pDisk->Data())
        by = static_cast<uint8_t>(rng());
    // The photo starts at byte 4096, which is sector 8, so sector 9 fails after its first 512
    // bytes and the copy breaks off partway.
    if (c.bBadSector)
        pDisk->AddBadSectors(9, 1, MemoryBlockDevice::FailRead);
    FoundImage image;
    image.nStart = 8 * 512;
    // nEnd is exclusive. 5000 is 9 sectors and 392 bytes, so a copy rounded to whole sectors would
    // not match the photo.
    image.nEnd = image.nStart + 5000;
    image.szName = "IMG_3.JPG";
    image.szDevice = dir.File("no-such-card.img");
    // Copied out here because pDisk may be moved from below and is null after that.
    const Bytes photo(pDisk->Data().begin() + 8 * 512, pDisk->Data().begin() + 8 * 512 + 5000);
    // Far longer than the photo, so a replacement that did not cut the file down would leave an
    // old tail and fail the comparison.
    const Bytes old(100000, 0x5A);
    const std::string strFile = dir.File("IMG_3.JPG");
    if (c.bExisting)
        WriteFile(strFile, old);

    std::unique_ptr<BlockDevice> pSource;
    // Otherwise pSource stays empty and the save has to open szDevice, where there is no file.
    if (c.bSourceOpen)
        pSource = std::move(pDisk);
    CScriptedAsker asker(c.answers);
    CRunControl copyRun;
    int nErr = 0;
    EXPECT_EQ(SaveFoundImage(image, dir.Path(), pSource, c.eRule, asker, copyRun, nErr), c.eResult);
    std::vector<std::string> calls;
    // Taken by value, because the row is const and the placeholder is replaced in the copy.
    for (std::string s : c.calls) {
        size_t n = s.find("<dir>");
        if (n != std::string::npos)
            s.replace(n, 5, dir.Path());
        calls.push_back(s);
    }
    EXPECT_EQ(asker.m_calls, calls);
    // As a std::string, so that the comparisons below look at the text and not at pointers.
    const std::string strWant = c.szFile;
    if (strWant == "none")
        EXPECT_FALSE(fs::exists(strFile));
    else
        EXPECT_TRUE(ReadFile(strFile) == (strWant == "photo" ? photo
                                          : strWant == "old" ? old
                                                             : Bytes{}))
            << strWant;
    if (c.eResult == SAVE_NO_SOURCE) {
        EXPECT_EQ(nErr, ENOENT);
    }
    // Whatever happened, only a photo saved whole is there besides the file that was.
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        // The other name that can turn up is a numbered one such as IMG_3_2.JPG. After a failed
        // copy under that name it must be gone again.
        if (e.path() != strFile) {
            EXPECT_TRUE(c.eResult == SAVE_DONE && ReadFile(e.path()) == photo) << e.path();
        }
    }
}

// Read together, the rows fix the order of a save. A no with an unopenable card gives
// SAVE_KEPT_EXISTING, so the question comes before the card. A yes with the same card leaves the
// old file, so the card is opened before the file is touched. Once the copy has begun there is no
// way back: a bad sector after a yes leaves neither the old file nor a partial new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFoundImageTest,
    ::testing::Values(
        SAVE_CASE{"NewFileAsksNothing", false, SAVE_ASK_USER, {}, true, false, SAVE_DONE, {}, "photo"},
        SAVE_CASE{"NewFileUnderRefusal", false, SAVE_REFUSE_RISKS, {}, true, false, SAVE_DONE, {}, "photo"},
        SAVE_CASE{"ExistingDeclinedIsKept",
                  true,
                  SAVE_ASK_USER,
                  {false},
                  true,
                  false,
                  SAVE_KEPT_EXISTING,
                  {kOverwrite},
                  "old"},
        SAVE_CASE{"ExistingAcceptedIsReplacedWhole",
                  true,
                  SAVE_ASK_USER,
                  {true},
                  true,
                  false,
                  SAVE_DONE,
                  {kOverwrite},
                  "photo"},
        SAVE_CASE{"ExistingIsNeverReplacedUnderRefusal",
                  true,
                  SAVE_REFUSE_RISKS,
                  {true},
                  true,
                  false,
                  SAVE_DONE,
                  {"tell|Vornik|" + kPlain + "|<dir>/IMG_3.JPG: already exists, saved as IMG_3_2.JPG"},
                  "old"},
        SAVE_CASE{"FailedCopyUnderANewNameLeavesTheOldFile",
                  true,
                  SAVE_REFUSE_RISKS,
                  {},
                  true,
                  true,
                  SAVE_COPY_FAILED,
                  {"tell|Vornik|" + kPlain + "|<dir>/IMG_3.JPG: already exists, saved as IMG_3_2.JPG"},
                  "old"},
        SAVE_CASE{"FailedReplaceLeavesNoPartialFile",
                  true,
                  SAVE_ASK_USER,
                  {true},
                  true,
                  true,
                  SAVE_COPY_FAILED,
                  {kOverwrite},
                  "none"},
        SAVE_CASE{"DeclinedBeforeTheCardIsOpened",
                  true,
                  SAVE_ASK_USER,
                  {false},
                  false,
                  false,
                  SAVE_KEPT_EXISTING,
                  {kOverwrite},
                  "old"},
        SAVE_CASE{"UnreadableCardLeavesTheOldFile",
                  true,
                  SAVE_ASK_USER,
                  {true},
                  false,
                  false,
                  SAVE_NO_SOURCE,
                  {kOverwrite},
                  "old"},
        SAVE_CASE{"UnreadableCardLeavesNoNewFile",
                  false,
                  SAVE_REFUSE_RISKS,
                  {},
                  false,
                  false,
                  SAVE_NO_SOURCE,
                  {},
                  "none"},
        SAVE_CASE{
            "BadSectorFailsTheCopy", false, SAVE_REFUSE_RISKS, {}, true, true, SAVE_COPY_FAILED, {}, "none"}),
    [](const ::testing::TestParamInfo<SAVE_CASE>& info) { return std::string(info.param.szName); });

// Under the refusal rule a taken name, in any case, passes to the next free number; the files
// there stay as they were and the caller learns the name used.
TEST(SaveFoundImageNameTest, TakenNamesGetTheNextFreeNumber) {
    CTempDir dir;
    std::unique_ptr<BlockDevice> pSource = std::make_unique<MemoryBlockDevice>(1 << 20, 512);
    // Borrowed from pSource, which goes on owning the disk; needed to reach Data(), which is used
    // here through the derived type.
    auto* pDisk = static_cast<MemoryBlockDevice*>(pSource.get());
    std::fill(pDisk->Data().begin(), pDisk->Data().begin() + 1024, uint8_t(0xC3));
    for (const char* szName : {"IMG_12.JPG", "IMG_12_2.JPG", "NOEXT", "NOEXT_2"})
        WriteFile(dir.File(szName), Bytes(10, 0x5A));
    // The number goes before the extension, or at the end when there is none. IMG_12.JPG and
    // IMG_12_2.JPG are taken, so the next is IMG_12_3.JPG, while the free IMG_13.JPG keeps its
    // name. The saves share one folder, so no row may use a name that an earlier one has created.
    struct {
        const char* szName;
        const char* szSaved;
    } cases[] = {{"IMG_12.JPG", "IMG_12_3.JPG"}, {"NOEXT", "NOEXT_3"}, {"IMG_13.JPG", "IMG_13.JPG"}};
    for (const auto& c : cases) {
        FoundImage image;
        // nStart keeps its default; the 1024 bytes of C3 expected below are the start of the disk.
        image.nEnd = 1024;
        image.szName = c.szName;
        CScriptedAsker asker;
        CRunControl copyRun;
        int nErr = 0;
        std::string strSaved;
        EXPECT_EQ(SaveFoundImage(image, dir.Path(), pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr, {},
                                 &strSaved),
                  SAVE_DONE)
            << c.szName;
        EXPECT_EQ(strSaved, dir.File(c.szSaved));
        EXPECT_EQ(ReadFile(strSaved), Bytes(1024, 0xC3)) << c.szSaved;
    }
    for (const char* szName : {"IMG_12.JPG", "IMG_12_2.JPG", "NOEXT", "NOEXT_2"})
        EXPECT_EQ(ReadFile(dir.File(szName)), Bytes(10, 0x5A)) << szName;
}

struct FOLDER_CASE {
    const char* szName;
    const char* szFolder;  // under the test's folder, which holds a file "file"
    const char* szProblem; // the message after "<folder>: ", empty when ready
};

// The folder is made ready before any scan, and a problem is told with the folder's path.
TEST(MakeRecoveryFolderTest, ReadyOrTellsWhatIsWrong) {
    // Just the last folder of a path is created, so a missing parent is an error. The words after
    // "cannot create folder: " are the system's texts for ENOENT and ENOTDIR.
    const FOLDER_CASE cases[] = {
        {"Existing", ".", ""},
        {"Created", "new", ""},
        {"ParentMissing", "gone/new", "cannot create folder: No such file or directory"},
        {"AFile", "file", "not a folder"},
        {"UnderAFile", "file/new", "cannot create folder: Not a directory"},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so that nothing created by one row is there for the next.
        CTempDir dir;
        WriteFile(dir.File("file"), Bytes(3, 1));
        const std::string strFolder = dir.File(c.szFolder);
        const std::string strProblem = MakeRecoveryFolder(strFolder);
        EXPECT_EQ(strProblem, *c.szProblem ? strFolder + ": " + c.szProblem : "") << c.szName;
        // The message and the disk must agree: the folder is there exactly when no problem was
        // told.
        EXPECT_EQ(fs::is_directory(strFolder), !*c.szProblem) << c.szName;
    }
}

// The folder missing: nothing can be created, and the errno says why.
TEST(SaveFoundImageFolderTest, MissingFolderIsNoFile) {
    CTempDir dir;
    std::unique_ptr<BlockDevice> pSource = std::make_unique<MemoryBlockDevice>(1 << 20, 512);
    FoundImage image;
    image.nEnd = 512;
    image.szName = "IMG_0.JPG";
    CScriptedAsker asker;
    CRunControl copyRun;
    // Starts at 0, so the ENOENT below must come from the save.
    int nErr = 0;
    EXPECT_EQ(SaveFoundImage(image, dir.File("gone"), pSource, SAVE_ASK_USER, asker, copyRun, nErr),
              SAVE_NO_FILE);
    EXPECT_EQ(nErr, ENOENT);
    // The failure reaches the caller through the result and nErr alone; the user is neither asked
    // nor told.
    EXPECT_TRUE(asker.m_calls.empty());
}

} // namespace
