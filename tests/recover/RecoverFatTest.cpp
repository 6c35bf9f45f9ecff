#include "device/PosixBlockDevice.h"
#include "recover/CopyEngine.h"
#include "recover/JpegScan.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/ScanRecorder.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Photos stored whole and contiguous on a FAT card and then deleted come back byte for byte.
TEST(RecoverFatTest, DeletedPhotosComeBackIdentical) {
    CTempDir dir;
    FAT_CARD card;
    std::string strWhyNot = MakeFatCardWithDeletedPhotos(dir.Path(), card);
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
    CScanRecorder rec;
    ScanThreadProc(params, *dev, rec, rec.Control());
    ASSERT_EQ(rec.Ending(), "finished");
    ASSERT_EQ(rec.m_found.size(), card.originals.size());

    std::vector<std::string> recovered;
    for (const auto& image : rec.m_found) {
        std::string strOut = dir.File(image.szName);
        int fd = ::open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        CopyParams copy;
        copy.hDest = fd;
        copy.nOffset = image.nStart;
        copy.nSize = image.nEnd - image.nStart;
        CRunControl copyRun;
        EXPECT_EQ(CopyThreadProc(copy, *dev, copyRun), 0) << image.szName;
        ::close(fd);
        recovered.push_back(Sha256Of(strOut));
    }
    // mcopy writes the files in order into free clusters, so the finds come in the same order.
    for (size_t i = 0; i < card.originals.size(); ++i)
        EXPECT_EQ(recovered[i], Sha256Of(card.originals[i])) << card.originals[i];
}

} // namespace
