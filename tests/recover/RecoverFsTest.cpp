/*
 * Puts known files on a card image, some of them deleted again, and checks that recovery brings
 * back their names, dates and bytes through the directories. The parameterized test works in steps
 * on one image: the directory listing is compared with the card's file table, a scan must report
 * the photos and nothing else, and the finds are saved and hashed against the local originals.
 * ExpectedName ties the steps together, since it gives the name used for the lookup in both the
 * listing and the finds. The last test looks for the same facts in the command line's text and
 * JSON output.
 */
#include "device/PosixBlockDevice.h"
#include "recover/FsListing.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/FsCards.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

// Says no to whatever is asked, so a save that needs a yes to go on cannot pass unnoticed.
class CAnswerNo : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return false; }
    void Tell(const ASK_MESSAGE&) override {}
};

struct FS_CASE {
    const char* szName;
    std::string (*fnMake)(const std::string&, FS_CARD&);
    // FAT keeps a name that fits 8.3 without a long name entry, and deleting it overwrites its
    // first letter, which is then lost.
    bool bDeletedShortNamesLoseFirstLetter;
};

// The name an entry should come back under. A deleted IMG_1.JPG has 9 characters, no blank and no
// hyphen, so where the first letter is lost it is looked up as _MG_1.JPG; photo-400x300.jpg has 17
// characters and stays whole.
std::string ExpectedName(const FS_CARD_FILE& f, const FS_CASE& c) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    std::string strName = f.strCardPath.substr(f.strCardPath.rfind('/') + 1);
    // 12 is the longest 8.3 name: 8 characters, the dot and 3 more.
    bool bShort = strName.size() <= 12 && strName.find(' ') == std::string::npos &&
                  strName.find('-') == std::string::npos;
    if (f.bDeleted && bShort && c.bDeletedShortNamesLoseFirstLetter)
        strName[0] = '_';
    return strName;
}

class RecoverFs : public ::testing::TestWithParam<FS_CASE> {};

// Photos put on a card through its file system, some deleted again, come back first through the
// directories: under their names, with their dates, byte for byte, and the carving pass finds
// none of them a second time. Other files are listed but not taken for photos.
TEST_P(RecoverFs, NamesDatesAndBytesFromLiveAndDeletedEntries) {
    const FS_CASE& c = GetParam();
    CTempDir dir;
    FS_CARD card;
    VORNIK_REQUIRE(c.fnMake(dir.Path(), card));
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(card.strImage, PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;

    CRunControl listRun;
    FS_LISTING listing = ListFileSystems(*dev, listRun);
    ASSERT_EQ(listing.volumes.size(), 1u);
    for (const auto& f : card.files) {
        std::string strPath = f.strCardPath.substr(0, f.strCardPath.rfind('/') + 1) + ExpectedName(f, c);
        auto it = std::find_if(listing.files.begin(), listing.files.end(),
                               [&](const FS_FILE& l) { return l.strPath == strPath; });
        ASSERT_NE(it, listing.files.end()) << strPath;
        EXPECT_EQ(it->bDeleted, f.bDeleted) << strPath;
        // The word struct is needed, because the function stat hides the type of the same name.
        struct stat st {};
        ASSERT_EQ(::stat(f.strLocal.c_str(), &st), 0);
        EXPECT_EQ(it->nSize, uint64_t(st.st_size)) << strPath;
        // A deleted entry has to account for all its bytes too, not just give its name and size.
        EXPECT_EQ(it->Covered(), it->nSize) << strPath;
        EXPECT_TRUE(it->bHasModified);
        EXPECT_EQ(it->nModified, f.nModified) << strPath;
    }

    ScanParams params;
    params.szDevice = card.strImage;
    CScanRecorder rec;
    ScanThreadProc(params, *dev, rec, rec.Control());
    ASSERT_EQ(rec.Ending(), "finished");
    size_t nPhotos =
        std::count_if(card.files.begin(), card.files.end(), [](const FS_CARD_FILE& f) { return f.bPhoto; });
    EXPECT_EQ(rec.m_found.size(), nPhotos);

    std::string strOut = dir.File("out");
    ASSERT_EQ(RunCommand({"mkdir", strOut}), 0);
    // Left empty, so the card has to be opened from the find's own szDevice.
    std::unique_ptr<BlockDevice> pSource;
    CAnswerNo asker;
    for (const auto& f : card.files) {
        std::string strName = ExpectedName(f, c);
        auto it = std::find_if(rec.m_found.begin(), rec.m_found.end(),
                               [&](const FoundImage& i) { return i.szName == strName; });
        // The count above would still match with one photo missed and another file taken in its
        // place; this lookup by name rules that out.
        if (!f.bPhoto) {
            EXPECT_EQ(it, rec.m_found.end()) << strName;
            continue;
        }
        ASSERT_NE(it, rec.m_found.end()) << strName;
        EXPECT_EQ(it->eNameSource, NAME_FILE_SYSTEM);
        EXPECT_STREQ(NameSourceText(it->eNameSource), "file system");
        // For a deleted short name on FAT the path, too, carries the underscore in place of the
        // lost letter.
        EXPECT_EQ(it->szOriginalPath, f.strCardPath.substr(0, f.strCardPath.rfind('/') + 1) + strName);
        CRunControl copyRun;
        ASSERT_EQ(SaveFoundImage(*it, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr), SAVE_DONE)
            << strName;
        std::string strSaved = RecoveredPhotoPath(strOut, *it);
        EXPECT_EQ(Sha256Of(strSaved), Sha256Of(f.strLocal)) << strName;
        struct stat st {};
        ASSERT_EQ(::stat(strSaved.c_str(), &st), 0);
        // The saved file must carry the date from the card, not the time of the test run.
        EXPECT_EQ(st.st_mtime, f.nModified) << strName;
    }
}

// GoogleTest appends the string from the last argument to the test's name, so szName must be
// unique here and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cards, RecoverFs,
                         ::testing::Values(FS_CASE{"Fat32InPartition", MakeFat32PhotoCard, true},
                                           FS_CASE{"Exfat", MakeExfatPhotoCard, false}),
                         [](const auto& info) { return std::string(info.param.szName); });

} // namespace

namespace {

// The command line lists the finds with where their names came from.
TEST(RecoverFsCli, ListsNameSources) {
    CTempDir dir;
    FS_CARD card;
    VORNIK_REQUIRE(MakeFat32PhotoCard(dir.Path(), card));
    std::string strText;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", card.strImage, "--list"}, &strText), 0);
    EXPECT_NE(strText.find("photo-400x300.jpg file system "), std::string::npos) << strText;
    EXPECT_NE(strText.find("Long Holiday Photo.jpg file system "), std::string::npos) << strText;
    EXPECT_NE(strText.find("4 photos found\n"), std::string::npos) << strText;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", card.strImage, "--list", "--json"}, &strText), 0);
    // The JSON is searched in two parts, because the start offset between them is not fixed by the
    // test.
    EXPECT_NE(strText.find("{\"name\": \"photo-400x300.jpg\", \"start\": "), std::string::npos) << strText;
    EXPECT_NE(
        strText.find(
            ", \"from\": \"file system\", \"path\": \"/DCIM/100TEST/photo-400x300.jpg\", \"type\": \"jpeg\", "
            "\"status\": \"complete\", \"size\": 38346}"),
        std::string::npos)
        << strText;
}

} // namespace
