// Photos and videos that lie in pieces on a formatted card come back whole.
#include "device/PosixBlockDevice.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/FragmentedCard.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

class CSilentAsker : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return false; }
    void Tell(const ASK_MESSAGE&) override {}
};

// Every photo of the card, those in 2 to 7 pieces and those between them, and the video in two
// pieces come back with the SHA-256 of their originals, and nothing else comes back: no piece of a
// file is a find of its own.
TEST(RecoverFragments, FormattedCardGivesBackEveryPhotoWhole) {
    CTempDir dir;
    FRAGMENTED_CARD card;

    std::string strWhyNot = MakeFragmentedCard(dir.Path(), card);
    if (!strWhyNot.empty()) {
        if (DevicesRequired())
            FAIL() << strWhyNot;
        GTEST_SKIP() << strWhyNot;
    }
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(card.strImage, PosixBlockDevice::ReadOnly, nErr);
    ASSERT_TRUE(dev) << nErr;
    ScanParams params;
    params.szDevice = card.strImage;
    params.nTypes = kFindDefaultTypes;
    CScanRecorder rec;
    ScanThreadProc(params, *dev, rec, rec.Control());
    ASSERT_EQ(rec.Ending(), "finished");
    EXPECT_EQ(rec.m_found.size(), card.fragmented.size() + card.whole.size() + 1);

    const std::string strOut = dir.File("out");
    std::filesystem::create_directory(strOut);
    std::unique_ptr<BlockDevice> pSource;
    CSilentAsker asker;
    std::map<std::string, const FoundImage*> byHash;
    for (const FoundImage& f : rec.m_found) {
        CRunControl copyRun;
        ASSERT_EQ(SaveFoundImage(f, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr), SAVE_DONE);
        byHash[Sha256Of(RecoveredPhotoPath(strOut, f))] = &f;
    }
    for (size_t i = 0; i < card.fragmented.size(); ++i) {
        SCOPED_TRACE(card.fragmented[i]);
        auto it = byHash.find(Sha256Of(card.fragmented[i]));
        ASSERT_NE(it, byHash.end());
        const FoundImage& f = *it->second;
        EXPECT_TRUE(f.bRejoined);
        EXPECT_EQ(f.extents.size(), card.pieces[i]);
        EXPECT_EQ(FindStatusText(f.eStatus, f.nDamagedFrom), "complete");
    }
    {
        SCOPED_TRACE(card.strVideo);
        auto it = byHash.find(Sha256Of(card.strVideo));
        ASSERT_NE(it, byHash.end());
        EXPECT_EQ(it->second->eType, FIND_MP4);
        EXPECT_TRUE(it->second->bRejoined);
        EXPECT_EQ(it->second->extents.size(), 2u);
        EXPECT_EQ(it->second->eStatus, FIND_COMPLETE);
    }
    for (const std::string& strWhole : card.whole) {
        SCOPED_TRACE(strWhole);
        auto it = byHash.find(Sha256Of(strWhole));
        ASSERT_NE(it, byHash.end());
        EXPECT_FALSE(it->second->bRejoined);
        EXPECT_EQ(it->second->eStatus, FIND_COMPLETE);
    }
}

} // namespace
