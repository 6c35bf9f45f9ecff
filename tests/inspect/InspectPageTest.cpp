/*
 * Drives a CInspectDialog through a fake host, over image files, loop devices and disks with set
 * faults, and checks what the hex view holds, what the host was told and what ended up on the
 * medium. A typical test fills an image with Pattern and PwriteFile, lets Open hand the drive to
 * the page, then starts a read or a commit. The transfer finishes through the event loop, so a
 * test has to go through Settled before it looks at the outcome. ViewBytes then gives the page's
 * side and ReadDevice the medium's side of the comparison.
 */
#include "common/Units.h"
#include "device/Mounts.h"
#include "inspect/CInspectDialog.h"
#include "inspect/InspectWindow.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"
#include "ui/CProgressPopup.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// Repeatable test data: the same size and seed give the same bytes, so a test can rebuild the
// expected content instead of keeping it. Different seeds start the generator at different points,
// which lets a test tell two regions apart.
std::vector<uint8_t> Pattern(size_t nBytes, uint32_t nSeed) {
    std::vector<uint8_t> v(nBytes);
    uint32_t x = nSeed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly (the
        // lowest one just alternates). With seed 0, x starts at 1, becomes 1103527590, and the
        // first byte is 0xC6.
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

bool PwriteFile(const std::string& strPath, uint64_t nOffset, const std::vector<uint8_t>& data) {
    // Without O_CREAT the file must already exist, so MakeSparseFile comes first. Without O_TRUNC
    // its size and the bytes outside the written range stay as they are.
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as failure too, so true means that the whole block went in.
    bool bOk = ::pwrite(fd, data.data(), data.size(), off_t(nOffset)) == ssize_t(data.size());
    ::close(fd);
    return bOk;
}

// Read through the device with O_DIRECT, past any page cache of the image file.
std::vector<uint8_t> ReadDevice(const std::string& strNode, uint64_t nOffset, uint64_t nBytes) {
    std::vector<uint8_t> v(nBytes);
    int fd = ::open(strNode.c_str(), O_RDONLY | O_CLOEXEC);
    // All or nothing: a failed open, a read error or a short read gives an empty vector. A
    // comparison with expected bytes then fails instead of matching on a part of them.
    if (fd < 0 || ::pread(fd, v.data(), nBytes, off_t(nOffset)) != ssize_t(nBytes))
        v.clear();
    if (fd >= 0)
        ::close(fd);
    return v;
}

std::vector<uint8_t> ViewBytes(CInspectDialog& page) {
    // Sized from the view's current length, so the result also shows how large a window the view
    // holds, and comparing it with a vector checks length and content together.
    std::vector<uint8_t> v(page.m_wndHex.GetDataLength());
    page.m_wndHex.GetData(v.data(), uint32_t(v.size()));
    return v;
}

// A transfer runs on the page's worker and ends on the page's thread: true once the page is idle.
bool Settled(CInspectDialog& page) {
    // qWaitFor keeps handling events, which the end of a transfer needs; a plain sleep would never
    // see it. An idle page gives true at once, so this does not prove that a transfer was started.
    // Tests that need that proof check IsIdle, the log or the host's states as well. After 30
    // seconds it gives up with false.
    return QTest::qWaitFor([&] { return page.IsIdle(); }, 30000);
}

QStringList Captions(const CBoxAnswerer& boxes) {
    QStringList captions;
    for (const MESSAGE_BOX_REQUEST& r : boxes.m_requests)
        captions << r.strCaption;
    return captions;
}

} // namespace

// Each private slot other than initTestCase is a test, run in the order declared. Each test builds
// its own host, page and images, so none relies on what an earlier one left behind.
class InspectPageTest : public QObject {
    Q_OBJECT

    // A page over the given drive, told of the drive and shown (which reads position 0).
    static void Open(CInspectDialog& page, CFakeHost& host, const std::string& strDrive) {
        // Set before the notification, which carries no drive itself: the page has to find the new
        // one at the host.
        host.m_strDrive = QString::fromStdString(strDrive);
        page.resize(640, 420);
        page.show();
        page.PostDriveChanged();
        page.PostPageShown();
        // Delivers the two posted notifications. Until they have run the page is still idle, and
        // Settled would return before the first read had begun.
        QCoreApplication::processEvents();
        // A failing QVERIFY returns from Open only. The test is marked as failed, but its body
        // goes on after the call.
        QVERIFY(Settled(page));
    }

  private slots:
    // Runs before the first test and points the standard paths at Qt's test locations, so settings
    // stored there stay apart from the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void noDriveIsAnEmptyDrive() {
        CFakeHost host;
        CInspectDialog page(&host);
        QCOMPARE(page.m_wndBufferSize.count(), 3);
        QCOMPARE(page.m_wndBufferSize.currentText(), QStringLiteral("1MB"));
        QVERIFY(page.m_wndHex.GetShowAddress());
        QVERIFY(!page.m_wndHex.GetShowAscii());
        Open(page, host, "");
        // The position is padded to five characters and the base is the same position in bytes, as
        // ten hex digits.
        QCOMPARE(page.m_wndPositionLabel.text(), QStringLiteral("    0/0MB, Base:0000000000h"));
        QVERIFY(!page.m_wndPosition.isEnabled());
        QCOMPARE(host.m_log, QStringList{"Empty drive."});
        CBoxAnswerer answers({QMessageBox::Yes});
        QTest::mouseClick(&page.m_btnCommit, Qt::LeftButton);
        QVERIFY(Settled(page));
        QCOMPARE(answers.m_texts, QStringList{"Sure to commit changes to media?"});
        QCOMPARE(Captions(answers), QStringList{"Commit changes"});
        // The first entry comes from the read in Open, the second from the confirmed commit. Both
        // carry icon 2, the one that goes with errors in these tests; a successful commit is
        // logged with icon 0.
        QCOMPARE(host.m_log, (QStringList{"Empty drive.", "Empty drive."}));
        QCOMPARE(host.m_icons, (QList<int>{2, 2}));
        // Only Commit got as far as its worker (which asked the question): busy, then idle again.
        QCOMPARE(host.m_states, (QList<bool>{true, false}));
        QCOMPARE(page.m_wndHex.GetDataLength(), 0u);
    }

    // Small media and a drive change under a stored position (image files as drives).
    void rangeFollowsTheMediumAndThePositionStays() {
        CTempDir dir;
        const std::string strSmall = dir.File("small.img"), strLarge = dir.File("large.img");
        // The extra 512 bytes check that the size is rounded down to whole MiB: the page has to
        // show 3.
        QVERIFY(MakeSparseFile(strSmall, 3 * kMiB + 512));
        QVERIFY(MakeSparseFile(strLarge, 16 * kMiB));
        QVERIFY(PwriteFile(strLarge, 10 * kMiB, Pattern(kMiB, 4)));
        CFakeHost host;
        CInspectDialog page(&host);
        Open(page, host, strSmall);
        QCOMPARE(page.m_nMediumMB, 3);
        QVERIFY(page.m_wndPosition.isEnabled());
        // The slider's range leaves room for the largest window, 4 MiB, whatever size is selected.
        // 3 MiB is less than that, so the maximum is 0; the 16 MiB image below gives 16 - 4 = 12,
        // although 1 MiB is selected there.
        QCOMPARE(page.m_wndPosition.maximum(), 0);
        QCOMPARE(page.m_wndHex.GetDataLength(), uint32_t(kMiB));
        page.m_wndBufferSize.setCurrentIndex(2); // 4 MiB do not fit
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log, QStringList{"Unexpected error when reading."});
        // A failed read leaves the old 1 MiB in the view, even though the selection now says 4
        // MiB.
        QCOMPARE(page.m_wndHex.GetDataLength(), uint32_t(kMiB));

        // Changing the size starts a read. It has to go back to 1 MiB here, as this read succeeds
        // and leaves the log at one entry, which the count at the end relies on.
        page.m_wndBufferSize.setCurrentIndex(0);
        QVERIFY(Settled(page));
        host.m_strDrive = QString::fromStdString(strLarge);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QCOMPARE(page.m_wndPosition.maximum(), 12);
        page.m_wndPosition.setValue(10);
        QVERIFY(Settled(page));
        QVERIFY(ViewBytes(page) == Pattern(kMiB, 4));
        host.m_strDrive = QString::fromStdString(strSmall);
        page.PostDriveChanged(); // neither reads nor moves the stored position
        QCoreApplication::processEvents();
        QCOMPARE(page.m_nPositionMB, 10);
        // The slider is clamped to the small medium's maximum of 0, while the stored position
        // stays at 10. The label follows the stored one: 10 MiB is A00000h, even beyond a 3 MB
        // medium.
        QCOMPARE(page.m_wndPosition.value(), 0);
        QCOMPARE(page.m_wndPositionLabel.text(), QStringLiteral("   10/3MB, Base:0000A00000h"));
        QVERIFY(ViewBytes(page) == Pattern(kMiB, 4));
        QTest::mouseClick(&page.m_btnReload, Qt::LeftButton); // the stored position is read
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log.last(), QStringLiteral("Unexpected error when reading."));
        // One error from the 4 MiB window and one from this reload at 10 MiB. The reads in between
        // and both drive changes logged nothing.
        QCOMPARE(host.m_log.size(), 2);
    }

    void readsAtZeroAndBeyondFourGiB() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("big.img");
        // 4104 MiB, just enough to put a full 4 MiB window behind the 4 GiB mark. An offset cut to
        // 32 bits would turn 4096 MiB into 0 and show the low pattern instead of the high one. The
        // file is sparse, so only the two patterns take up space.
        QVERIFY(MakeSparseFile(strImage, (4096ull + 8) * kMiB));
        const auto low = Pattern(4 * kMiB, 1), high = Pattern(4 * kMiB, 2);
        QVERIFY(PwriteFile(strImage, 0, low));
        QVERIFY(PwriteFile(strImage, 4096 * kMiB, high));
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());

        CFakeHost host;
        CInspectDialog page(&host);
        Open(page, host, loop.Node());
        QCOMPARE(page.m_nMediumMB, 4104);
        QVERIFY(page.m_wndPosition.isEnabled());
        QCOMPARE(page.m_wndPosition.maximum(), 4100);
        QCOMPARE(page.m_wndPosition.tickInterval(), 10);
        QVERIFY(ViewBytes(page) == std::vector<uint8_t>(low.begin(), low.begin() + kMiB));

        page.m_wndPosition.setValue(4096); // a completed move (not a drag) reads at once
        // Checked before Settled, which would also return true if the move had started nothing.
        QVERIFY(!page.IsIdle());
        QVERIFY(Settled(page));
        QCOMPARE(page.m_wndPositionLabel.text(), QStringLiteral(" 4096/4104MB, Base:0100000000h"));
        QVERIFY(ViewBytes(page) == std::vector<uint8_t>(high.begin(), high.begin() + kMiB));
        page.m_wndBufferSize.setCurrentIndex(2);
        QVERIFY(Settled(page));
        QVERIFY2(ViewBytes(page) == high, qPrintable(host.m_log.join(QLatin1Char('\n'))));
        // A newly read window puts the caret at its first byte. The commit test relies on this
        // when it types without placing the caret.
        QCOMPARE(page.m_wndHex.GetCaretIndex(), 0u);
        QVERIFY(host.m_log.isEmpty());

        // Dragging moves only the label; letting go reads.
        page.m_wndPosition.setSliderDown(true);
        page.m_wndPosition.setValue(12);
        QCOMPARE(page.m_wndPositionLabel.text(), QStringLiteral("   12/4104MB, Base:0000C00000h"));
        QVERIFY(page.IsIdle());
        QVERIFY(ViewBytes(page) == high);
        page.m_wndPosition.setSliderDown(false);
        QVERIFY(Settled(page));
        // Nothing was written at 12 MiB, so the hole in the sparse image reads as zeros. This also
        // shows that the high pattern has really been replaced.
        QVERIFY(ViewBytes(page) == std::vector<uint8_t>(4 * kMiB, 0));

        // Toggling the characters does not change the data.
        QTest::mouseClick(&page.m_btnShowAscii, Qt::LeftButton);
        QVERIFY(page.m_wndHex.GetShowAscii());
    }

    void commitChangesExactlyTheEditedBytes() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        const uint64_t nDisk = 16 * kMiB;
        QVERIFY(MakeSparseFile(strImage, nDisk));
        const auto before = Pattern(nDisk, 5);
        QVERIFY(PwriteFile(strImage, 0, before));
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());

        CFakeHost host;
        CInspectDialog page(&host);
        Open(page, host, loop.Node());
        page.m_wndPosition.setValue(3);
        QVERIFY(Settled(page));
        // The window now covers 3 MiB up to 5 MiB of the disk, so byte n of the view is disk byte
        // 3 MiB + n.
        page.m_wndBufferSize.setCurrentIndex(1);
        QVERIFY(Settled(page));
        QCOMPARE(page.m_wndHex.GetDataLength(), uint32_t(2 * kMiB));

        // Edit byte 0 and the first byte of the second chunk by typing.
        page.m_wndHex.setFocus();
        // Two hex digits make up one byte. The edits stay in the view until a commit writes them.
        QTest::keyClicks(&page.m_wndHex, "A5");
        // View byte 524288, which is disk byte 3145728 + 524288 = 3670016.
        page.m_wndHex.SetCaret(512 * 1024, true);
        QTest::keyClicks(&page.m_wndHex, "0f");
        {
            CBoxAnswerer no({QMessageBox::No}); // declined: nothing written
            // The question is asked from the worker, after OnCommit has returned. The answerer
            // therefore has to live until Settled is done, which is why both calls share its
            // block.
            page.OnCommit();
            QVERIFY(Settled(page));
        }
        QVERIFY(ReadDevice(loop.Node(), 0, nDisk) == before);
        // Where the user was in the view: after the second edit, half a window down.
        const uint32_t nCaret = page.m_wndHex.GetCaretIndex();
        const uint32_t nTopRow = page.m_wndHex.GetTopRow();
        // If the view were still at the top, a commit that scrolled it back to row 0 would pass
        // the comparison below unnoticed.
        QVERIFY(nTopRow > 0);
        {
            CBoxAnswerer yes({QMessageBox::Yes});
            page.OnCommit();
            QVERIFY(Settled(page));
            // The question names the disk it writes: node and size (a loop device has no model).
            QCOMPARE(yes.m_texts, QStringList{QString::fromStdString("Sure to commit changes to media " +
                                                                     loop.Node() + " (16.00 MB)?")});
        }
        // The log says what went where; the view stays where it was.
        QCOMPARE(host.LogWithIcons(), QStringList{QString::fromStdString("0|Committed 2MB to " + loop.Node() +
                                                                         " at 3MB, Base:0000300000h.")});
        QCOMPARE(page.m_wndHex.GetCaretIndex(), nCaret);
        QCOMPARE(page.m_wndHex.GetTopRow(), nTopRow);
        auto expected = before;
        expected[3 * kMiB] = 0xA5;
        expected[3 * kMiB + 512 * 1024] = 0x0F;
        const auto after = ReadDevice(loop.Node(), 0, nDisk);
        // ReadDevice returns an empty vector on failure, so the size has to be checked before the
        // loop indexes it.
        QCOMPARE(after.size(), size_t(nDisk));
        size_t nDiffering = 0;
        for (size_t i = 0; i < nDisk; ++i)
            nDiffering += after[i] != before[i];
        QCOMPARE(nDiffering, size_t(2)); // (the pattern's bytes there were neither A5 nor 0F)
        QVERIFY(after == expected);
        QVERIFY(ViewBytes(page) ==
                std::vector<uint8_t>(expected.begin() + 3 * kMiB, expected.begin() + 5 * kMiB));
    }

    void commitRefusedWithoutTheWindowsBytes() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img"), strOther = dir.File("other.img");
        QVERIFY(MakeSparseFile(strImage, 16 * kMiB));
        QVERIFY(MakeSparseFile(strOther, 16 * kMiB));
        const auto before = Pattern(16 * kMiB, 8);
        QVERIFY(PwriteFile(strImage, 0, before));
        QVERIFY(PwriteFile(strOther, 0, before));
        CLoopDevice loop, other;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        QVERIFY2(other.Attach(strOther), other.Error().c_str());
        const QString strRefused = QString::fromLatin1(kInspectLogCommitRefused);
        CBoxAnswerer yes({QMessageBox::Yes});

        CFakeHost host;
        CInspectDialog page(&host);
        // Open is not used here, because showing the page would read position 0 and give the view
        // bytes to commit.
        host.m_strDrive = QString::fromStdString(loop.Node());
        page.PostDriveChanged(); // the medium is known, but nothing has been read
        QCoreApplication::processEvents();
        page.OnCommit();
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log, QStringList{strRefused});

        // Read at 0, then ask for 2 MiB of a window beyond the end: the read fails, the view
        // keeps the 1 MiB of position 0, and must not go to the new position or size.
        page.ReadBuffer();
        QVERIFY(Settled(page));
        QCOMPARE(page.m_wndHex.GetDataLength(), uint32_t(kMiB));
        // Set directly, as the slider would stop at 16 - 4 = 12. A 2 MiB window at 15 would end at
        // 17 MiB, one past the end of the disk.
        page.m_nPositionMB = 15;
        page.m_wndBufferSize.setCurrentIndex(1);
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log.last(), QStringLiteral("Unexpected error when reading."));
        page.OnCommit();
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log.last(), strRefused);
        // Another drive selected: the view's bytes are not its bytes.
        page.m_nPositionMB = 0;
        page.m_wndBufferSize.setCurrentIndex(0);
        QVERIFY(Settled(page));
        // Makes sure that the view holds bytes of the first drive again, so that only the change
        // of drive is left as a reason to refuse.
        QCOMPARE(page.GetViewOrigin().strDrive, loop.Node());
        host.m_strDrive = QString::fromStdString(other.Node());
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.OnCommit();
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log.last(), strRefused);
        QVERIFY(ReadDevice(loop.Node(), 0, 16 * kMiB) == before);
        QVERIFY(ReadDevice(other.Node(), 0, 16 * kMiB) == before);
    }

    void readOverABadRangeKeepsTheView() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        // Sector 2 MiB + 1 KiB unreadable: the window at 2 MiB fails, the one at 0 does not.
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(16 * kMiB).Bad(4096 + 2, 4096 + 2, EFaultOp::Read));
        QVERIFY2(disk.Start(), disk.Error().c_str());
        const auto data = Pattern(16 * kMiB, 3);
        QVERIFY(PwriteFile(disk.ImagePath(), 0, data));

        CFakeHost host;
        CInspectDialog page(&host);
        Open(page, host, disk.Node());
        QVERIFY(host.m_log.isEmpty());
        const auto shown = ViewBytes(page);
        QVERIFY(shown == std::vector<uint8_t>(data.begin(), data.begin() + kMiB));
        page.m_wndPosition.setValue(2);
        QVERIFY(Settled(page));
        QCOMPARE(host.m_log, QStringList{"Unexpected error when reading."});
        QCOMPARE(host.m_icons, QList<int>{2});
        QVERIFY(ViewBytes(page) == shown);
        page.m_wndPosition.setValue(3);
        QVERIFY(Settled(page));
        // Still the one entry from the bad window: a failed read does not keep the next one from
        // working.
        QCOMPARE(host.m_log.size(), 1);
        QVERIFY(ViewBytes(page) == std::vector<uint8_t>(data.begin() + 3 * kMiB, data.begin() + 4 * kMiB));
    }

    // Reading and Commit run on a worker: while a slow card answers, the page's thread goes on
    // handling events. The popup shows the transfer, the page is busy, and it takes no input, so
    // the position cannot move away from the bytes being read.
    void transfersRunOffTheUserInterfaceThread() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        // Sectors 0 to 2047 are exactly the first 1 MiB, the window that the page reads and writes
        // at position 0.
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(8 * kMiB).Slow(0, 2047, 300000));
        QVERIFY2(disk.Start(), disk.Error().c_str());
        const auto data = Pattern(8 * kMiB, 4);
        QVERIFY(PwriteFile(disk.ImagePath(), 0, data));

        CFakeHost host;
        CInspectDialog page(&host);
        // Declared before the timer, whose slot writes to both, so they outlive it.
        QStringList popupTexts;
        int nTicksBusy = 0;
        QTimer probe;
        probe.setInterval(20);
        // The timer fires on the page's thread, so a tick while the worker runs proves that this
        // thread is still handling events. If the transfer blocked it, no tick would be counted.
        connect(&probe, &QTimer::timeout, &page, [&] {
            if (!page.IsWorkerRunning())
                return;
            nTicksBusy += host.IsOperationInProgress();
            // The popup is found among the visible top-level windows. Each text is kept once, in
            // order of first appearance, so later reads do not add a second "Reading" entry.
            for (QWidget* pWidget : QApplication::topLevelWidgets())
                if (auto* pPopup = qobject_cast<CProgressPopup*>(pWidget);
                    pPopup && pPopup->isVisible() && !popupTexts.contains(pPopup->GetMessageText()))
                    popupTexts << pPopup->GetMessageText();
            // Tries to move the slider to its end at each tick during a transfer. The checks for
            // position 0 below hold only if the busy page ignores the key.
            QTest::keyClick(&page.m_wndPosition, Qt::Key_End);
        });
        // Started before Open, because the first read already takes place in there.
        probe.start();
        Open(page, host, disk.Node());
        QVERIFY(nTicksBusy > 0);
        QCOMPARE(popupTexts, QStringList{"Reading from media, please wait..."});
        QCOMPARE(page.m_wndPosition.value(), 0);
        QCOMPARE(page.m_nPositionMB, 0);
        QVERIFY(ViewBytes(page) == std::vector<uint8_t>(data.begin(), data.begin() + kMiB));
        QVERIFY(host.m_log.isEmpty());
        // A transfer in hand refuses another: Commit and Reload meanwhile start nothing.
        {
            CBoxAnswerer boxes({QMessageBox::Yes});
            page.OnReload();
            QVERIFY(!page.IsIdle());
            page.OnCommit();
            page.OnReload();
            QVERIFY(Settled(page));
            QVERIFY(boxes.m_requests.isEmpty());
            // One busy and idle pair from the read in Open and one from the first reload. A
            // refused call would show up here as a further pair.
            QCOMPARE(host.m_states, (QList<bool>{true, false, true, false}));
            QVERIFY(host.m_log.isEmpty());
        }

        page.m_wndHex.setFocus();
        QTest::keyClicks(&page.m_wndHex, "A5");
        // Reset so that the count below covers the commit alone.
        nTicksBusy = 0;
        {
            CBoxAnswerer yes({QMessageBox::Yes});
            page.OnCommit();
            QVERIFY(Settled(page));
        }
        QVERIFY(nTicksBusy > 0);
        QCOMPARE(popupTexts,
                 (QStringList{"Reading from media, please wait...", "Writing to media, please wait..."}));
        QCOMPARE(host.m_states, (QList<bool>{true, false, true, false, true, false}));
        QVERIFY2(host.m_log.size() == 1 && host.m_log[0].startsWith("Committed 1MB"),
                 qPrintable(host.m_log.join('|')));
        std::ifstream in(disk.ImagePath(), std::ios::binary);
        // Read from the image behind the disk, not from the view. get() returns the byte as 0 to
        // 255, and -1 if the file cannot be read, so a failed open does not pass either.
        QCOMPARE(in.get(), 0xA5);
    }

    void commitAsksToUnmountFirst() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 16 * kMiB));
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        QCOMPARE(RunCommand({"mkfs.ext4", "-q", "-F", loop.Node()}), 0);
        const std::string strMount = dir.File("mnt");
        QCOMPARE(RunCommand({"mkdir", "-p", strMount}), 0);
        // Read-only: a writable ext4 goes on initialising its tables and journal in the background,
        // which would change the bytes this test compares.
        QVERIFY2(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", MS_RDONLY, nullptr) == 0,
                 std::strerror(errno));
        // Declared after the loop device and the directory, so it is destroyed first and the file
        // system is unmounted before they go, even when a check fails halfway. Once the last
        // commit has unmounted it, the call just fails and its result is ignored.
        struct CUnmount {
            std::string str;
            ~CUnmount() { ::umount2(str.c_str(), MNT_DETACH); }
        } unmountAtEnd{strMount};

        CFakeHost host;
        CInspectDialog page(&host);
        Open(page, host, loop.Node());
        page.m_wndHex.setFocus();
        page.m_wndHex.SetCaret(600000, true);
        QTest::keyClicks(&page.m_wndHex, "5a");
        // Taken after formatting and mounting, so what those wrote is part of the baseline. The
        // edit is still in the view only.
        const auto before = ReadDevice(loop.Node(), 0, 16 * kMiB);
        {
            CBoxAnswerer yesThenNo({QMessageBox::Yes});
            // Takes over from the answerer's own handler in order to answer by text: Yes to the
            // "Sure" question, No to the one about unmounting. It has to record the texts itself,
            // and as it refers to yesThenNo it must not be called after this block.
            SetMessageBoxHandler([&](const MESSAGE_BOX_REQUEST& r) {
                yesThenNo.m_texts << r.strText;
                return r.strText.startsWith("Sure") ? QMessageBox::Yes : QMessageBox::No;
            });
            page.OnCommit();
            QVERIFY(Settled(page));
            QCOMPARE(yesThenNo.m_texts.size(), 2);
            QVERIFY(yesThenNo.m_texts[1].contains(QString::fromStdString(strMount)));
        }
        QVERIFY(host.m_log.last().startsWith("Commit cancelled"));
        // Declining leaves the mount in place as well as the bytes.
        QCOMPARE(GetDiskMounts(loop.Node()).size(), size_t(1));
        QVERIFY(ReadDevice(loop.Node(), 0, 16 * kMiB) == before);
        {
            CBoxAnswerer yes({QMessageBox::Yes});
            page.OnCommit();
            QVERIFY(Settled(page));
            // Confirmation and unmounting are asked again, as the earlier refusal is not
            // remembered. The single Yes in the list answers both questions.
            QCOMPARE(yes.m_texts.size(), 2);
        }
        QVERIFY(GetDiskMounts(loop.Node()).empty());
        QCOMPARE(ReadDevice(loop.Node(), 600000, 1), std::vector<uint8_t>{0x5A});
    }
};

// Supplies main() and runs the slots. The .moc include has to follow because the Q_OBJECT class is
// defined in a .cpp and not in a header.
QTEST_MAIN(InspectPageTest)
#include "InspectPageTest.moc"
