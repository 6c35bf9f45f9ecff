#include "recover/CRecoverDlg.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <thread>

namespace {

void WriteDisk(const std::string& strPath, const Bytes& data) {
    std::ofstream(strPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

QStringList Column(const QTreeWidget& list, int nColumn) {
    QStringList v;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        v << list.topLevelItem(i)->text(nColumn);
    return v;
}

// What `vornik-cli recover <card> --list` prints (with its arguments added) for the same card.
QString CliList(const std::string& strCard, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {VORNIK_CLI_PATH, "recover", strCard, "--list"});
    std::string strOut;
    RunCommand(args, &strOut);
    return QString::fromStdString(strOut);
}

// The last n lines of the page's log, with their icons.
QStringList LastLog(const CFakeHost& host, int n) {
    const QStringList log = host.LogWithIcons();
    return log.mid(log.size() - n);
}

} // namespace

enum ERunEnd { kScanFinished, kScanStopped, kScanVanishes, kRecovered, kSourceGone, kPageGoes };

class CRecoverDlgTest : public QObject {
    Q_OBJECT
  private:
    CTempDir m_home;

    // Scans the drive of the host to its end.
    static void ScanToEnd(CRecoverDlg& page) {
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.m_btnScan.text() == "Scan" && !page.IsScanRunning(), 20000);
    }

    // Recover Selected runs to its end (the copies run on the page's worker).
    static void RecoverToEnd(CRecoverDlg& page) {
        page.OnRecoverSelected();
        QTRY_VERIFY_WITH_TIMEOUT(page.RunState() == ERunState::Idle, 20000);
    }

  private slots:
    void initTestCase() {
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(m_home.File("cache")));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(m_home.File("config")));
    }

    // Every kind by default, as on the command line; "Photos (JPEG)" keeps to JPEGs, the deep
    // scan finds what does not start at a sector; every row shows its type and, once checked,
    // its status.
    void typeChoiceDeepScanAndStatusColumns() {
        CTempDir dir;
        Bytes jpeg = LoadFixture("photo-400x300.jpg");
        // A photo whose data stops short: its end marker follows 20000 bytes in.
        Bytes cut(jpeg.begin(), jpeg.begin() + 20000);
        cut.insert(cut.end(), {0xFF, 0xD9});
        // A TIFF with one strip of 16 bytes, written by hand: header, strip, IFD of four entries.
        Bytes tiff = {'I', 'I', 42, 0, 24, 0, 0, 0};
        tiff.insert(tiff.end(), 16, 0x55);
        auto Entry = [&](uint16_t nTag, uint16_t nType, uint32_t nValue) {
            for (uint32_t v : {uint32_t(nTag), uint32_t(nType)})
                tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)});
            for (uint32_t v : {1u, nValue})
                tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        };
        tiff.insert(tiff.end(), {4, 0});
        Entry(256, 4, 4);
        Entry(257, 4, 4);
        Entry(273, 4, 8);
        Entry(279, 4, 16);
        tiff.insert(tiff.end(), 4, 0);
        Bytes disk(3 << 20, 0);
        Place(disk, 0, cut);
        Place(disk, 1 << 20, tiff);
        Place(disk, (2 << 20) + 100, jpeg);
        WriteDisk(dir.File("card.img"), disk);
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(dir.File("card.img"));
        CRecoverDlg page(&host);
        QCOMPARE(page.m_cmbTypes.currentText(), QString("All photos and videos"));
        QVERIFY(!page.m_chkDeep.isChecked());
        ScanToEnd(page);
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColName), (QStringList{"IMG_0.JPG", "IMG_1.TIF"}));
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColType), (QStringList{"JPG", "TIF"}));
        const QString strCli = CliList(dir.File("card.img"));
        QVERIFY2(strCli.contains("\n2 photos found\n"), qPrintable(strCli));
        for (const QString& strName : Column(page.m_listFound, CRecoverDlg::kColName))
            QVERIFY2(strCli.contains("\n" + strName + " "), qPrintable(strCli));

        page.m_cmbTypes.setCurrentIndex(0);
        QCOMPARE(page.m_cmbTypes.currentText(), QString("Photos (JPEG)"));
        ScanToEnd(page);
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColName), QStringList{"IMG_0.JPG"});
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColType), QStringList{"JPG"});
        QVERIFY(
            page.m_listFound.topLevelItem(0)->text(CRecoverDlg::kColStatus).startsWith("damaged from byte "));

        page.m_cmbTypes.setCurrentIndex(1);
        page.m_chkDeep.setChecked(true);
        ScanToEnd(page);
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColName),
                 (QStringList{"IMG_0.JPG", "IMG_1.TIF", "IMG_2.JPG"}));
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColType), (QStringList{"JPG", "TIF", "JPG"}));
        QCOMPARE(Column(page.m_listFound, CRecoverDlg::kColSize),
                 (QStringList{"20002", QString::number(tiff.size()), QString::number(jpeg.size())}));
        QStringList statuses = Column(page.m_listFound, CRecoverDlg::kColStatus);
        QVERIFY(statuses[0].startsWith("damaged from byte "));
        QCOMPARE(statuses.mid(1), (QStringList{"complete", "complete"}));
        QCOMPARE(page.m_foundImages[2].eStatus, FIND_COMPLETE);
    }

    void scanListsFindsAndReturnsToIdle() {
        CTempDir dir;
        Bytes jpeg = LoadFixture("photo-400x300.jpg");
        Bytes disk(3 << 20, 0);
        Place(disk, 0, jpeg);
        Place(disk, 2 << 20, LoadFixture("progressive-120x90.jpg"));
        WriteDisk(dir.File("card.img"), disk);
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(dir.File("card.img"));
        CRecoverDlg page(&host);

        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QCOMPARE(page.m_btnScan.text(), QString("Stop"));
        QCOMPARE(page.m_btnScan.GetBitmap(), 144);
        QVERIFY(page.m_btnScan.isEnabled());
        QVERIFY(!page.m_btnRecover.isEnabled() && !page.m_btnSelectAll.isEnabled() &&
                !page.m_btnDeselectAll.isEnabled());
        QCOMPARE(host.m_states, QList<bool>{true});
        QTRY_COMPARE(page.m_wndPercent.text(), QString("100% scanned"));
        QTRY_VERIFY(!page.IsScanRunning());
        QCOMPARE(page.m_btnScan.text(), QString("Scan"));
        QCOMPARE(page.m_btnScan.GetBitmap(), 151);
        QVERIFY(page.m_btnRecover.isEnabled() && page.m_btnSelectAll.isEnabled() &&
                page.m_btnDeselectAll.isEnabled());
        QCOMPARE(host.m_states, (QList<bool>{true, false}));
        QCOMPARE(page.m_wndProgress.value(), 100);
        QCOMPARE(Column(page.m_listFound, 0), (QStringList{"IMG_0.JPG", "IMG_1.JPG"}));
        // Each find's location is its disk and its offset there, as the command line lists it.
        const QStringList locations{host.m_strDrive + " at 0", host.m_strDrive + " at 2097152"};
        QCOMPARE(Column(page.m_listFound, 1), locations);
        const QString strCli = CliList(dir.File("card.img"));
        for (const QString& strLocation : locations)
            QVERIFY2(strCli.contains(" " + strLocation + " "), qPrintable(strCli));
        QCOMPARE(Column(page.m_listFound, 2), (QStringList{"38346", "2760"}));
        QCOMPARE(page.m_listFound.topLevelItem(0)->checkState(0), Qt::Unchecked);
        QCOMPARE(host.LogWithIcons(),
                 (QStringList{"0|Scanning drive now.", "0|Scan finished.", "0|2 photos found."}));

        page.OnSelectAll();
        QCOMPARE(page.m_listFound.topLevelItem(1)->checkState(0), Qt::Checked);
        page.OnDeselectAll();
        QCOMPARE(page.m_listFound.topLevelItem(0)->checkState(0), Qt::Unchecked);

        // No drive: the finds are cleared first, then the box and the log line.
        CBoxAnswerer boxes;
        host.m_strDrive.clear();
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QCOMPARE(page.m_listFound.topLevelItemCount(), 0);
        QCOMPARE(boxes.m_texts, QStringList{"No selected drive!"});
        QCOMPARE(host.LogWithIcons().back(), QString("1|No drives selected."));

        host.m_strDrive = QString::fromStdString(dir.File("missing.img"));
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QCOMPARE(boxes.m_texts.back(), QString("Unable to access drive"));
        QCOMPARE(page.m_btnScan.text(), QString("Scan"));
    }

    // Stop pressed while the first find is handled: the scan ends before the next find, the
    // find stays listed, bar and label show the share scanned, never a full bar. The scan hands
    // its finds over without waiting, so the card reads slowly past its first chunk (the rig).
    void stopKeepsTheFindsSoFar() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        CTempDir dir;
        Bytes jpeg = LoadFixture("progressive-120x90.jpg");
        // A find is told once it is checked, some chunks after it: the second lies far behind.
        Bytes disk(8 << 20, 0);
        Place(disk, 0, jpeg);
        Place(disk, 7 << 20, jpeg);
        WriteDisk(dir.File("card.img"), disk);
        CFaultDisk rig(FAULTDISK_CONFIG().Image(dir.File("card.img")).Slow(1024, 16383, 150000));
        QVERIFY2(rig.Start(), rig.Error().c_str());
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(rig.Node());
        CRecoverDlg page(&host);
        QMetaObject::Connection stopAtFirst =
            connect(page.m_listFound.model(), &QAbstractItemModel::rowsInserted, &page, [&] {
                if (page.m_listFound.topLevelItemCount() == 1)
                    QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
            });
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QTRY_VERIFY(!page.IsScanRunning());
        QVERIFY(page.m_wndProgress.value() < 100);
        QCOMPARE(page.m_wndPercent.text(), QString("%1% scanned").arg(page.m_wndProgress.value()));
        QCOMPARE(Column(page.m_listFound, 0), QStringList{"IMG_0.JPG"});
        QCOMPARE(LastLog(host, 2),
                 (QStringList{"0|Scan aborted by user.", "0|1 photo found before the scan was aborted."}));
        QCOMPARE(page.m_btnScan.text(), QString("Scan"));
        // The stop request ended with its scan: the next one runs to the end.
        disconnect(stopAtFirst);
        ScanToEnd(page);
        QCOMPARE(Column(page.m_listFound, 0), (QStringList{"IMG_0.JPG", "IMG_1.JPG"}));
        QCOMPARE(LastLog(host, 2), (QStringList{"0|Scan finished.", "0|2 photos found."}));
    }

    // Scan pressed again right as a scan finishes, before the page has released the old worker:
    // the new scan runs to its end (the old worker's release must not wait on the new one).
    void scanAgainRightAfterTheEnd() {
        CTempDir dir;
        Bytes jpeg = LoadFixture("progressive-120x90.jpg");
        Bytes disk(2 << 20, 0);
        Place(disk, 0, jpeg);
        Place(disk, 1 << 20, jpeg);
        WriteDisk(dir.File("card.img"), disk);
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(dir.File("card.img"));
        CRecoverDlg page(&host);
        bool bAgain = true;
        connect(&page.m_wndProgress, &QProgressBar::valueChanged, &page, [&](int nValue) {
            if (nValue == 100 && std::exchange(bAgain, false))
                QMetaObject::invokeMethod(
                    &page, [&] { page.OnScan(); }, Qt::QueuedConnection);
        });
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(host.m_log.count("Scan finished."), 2, 20000);
        QTRY_VERIFY(!page.IsScanRunning());
        QCOMPARE(Column(page.m_listFound, 0), (QStringList{"IMG_0.JPG", "IMG_1.JPG"}));
        QCOMPARE(host.m_log.count("Scanning drive now."), 2);
    }

    // Stop pressed while the scan searches its last chunk comes too late to abort it; the
    // request must not outlive that scan and stop the next operation before it starts.
    void lateStopDoesNotStopTheNextRecovery() {
        CTempDir dir;
        Bytes jpeg = LoadFixture("progressive-120x90.jpg");
        Bytes disk(512 << 10, 0); // one chunk
        Place(disk, 0, jpeg);
        WriteDisk(dir.File("card.img"), disk);
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(dir.File("card.img"));
        CRecoverDlg page(&host);
        connect(page.m_listFound.model(), &QAbstractItemModel::rowsInserted, &page,
                [&] { QTest::mouseClick(&page.m_btnScan, Qt::LeftButton); });
        ScanToEnd(page);
        QCOMPARE(LastLog(host, 2), (QStringList{"0|Scan finished.", "0|1 photo found."}));
        QCOMPARE(page.m_listFound.topLevelItemCount(), 1);

        QString strOut = QString::fromStdString(dir.File("out"));
        QDir().mkpath(strOut);
        page.m_fnChooseFolder = [&] { return strOut; };
        page.OnSelectAll();
        RecoverToEnd(page);
        QCOMPARE(page.m_wndPercent.text(), QString("100% recovered"));
        QFile photo(strOut + "/IMG_0.JPG");
        QVERIFY(photo.open(QIODevice::ReadOnly));
        QCOMPARE(photo.readAll(),
                 QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size())));
    }

    // Three rows marked, the second already on disk and not overwritten: 66 % at the end, the
    // other two byte-identical; then a preview of the large find and of a small one.
    void recoverSelectedAndPreview() {
        CTempDir dir;
        FAT_CARD card;
        VORNIK_QREQUIRE(MakeFatCardWithDeletedPhotos(dir.Path(), card));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(card.strImage);
        CRecoverDlg page(&host);
        ScanToEnd(page);
        QCOMPARE(page.m_listFound.topLevelItemCount(), int(card.originals.size()));

        // Nothing marked: only the two log lines, the bar as it was.
        QString strOut = QString::fromStdString(dir.File("out"));
        QDir().mkpath(strOut);
        page.m_fnChooseFolder = [&] { return strOut; };
        host.m_log.clear();
        host.m_icons.clear();
        RecoverToEnd(page);
        QCOMPARE(host.LogWithIcons(), (QStringList{"0|Starting recovery.", "0|Recovery finished."}));
        QCOMPARE(page.m_wndPercent.text(), QString("100% scanned"));

        for (int i : {0, 1, 2})
            page.m_listFound.topLevelItem(i)->setCheckState(0, Qt::Checked);
        QFile f(strOut + "/IMG_1.JPG");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
        f.close();
        CBoxAnswerer boxes;
        boxes.m_answers = {QMessageBox::No};
        host.m_log.clear();
        host.m_icons.clear();
        host.m_states.clear();
        RecoverToEnd(page);
        QCOMPARE(boxes.m_texts, QStringList{strOut + "/IMG_1.JPG already exists, overwrite file?"});
        QCOMPARE(page.m_wndProgress.value(), 66);
        QCOMPARE(page.m_wndPercent.text(), QString("66% recovered"));
        QCOMPARE(host.LogWithIcons(), (QStringList{"0|Starting recovery.", "0|Recovery finished."}));
        QCOMPARE(host.m_states, (QList<bool>{true, false}));
        QCOMPARE(QFileInfo(strOut + "/IMG_1.JPG").size(), 7);
        QCOMPARE(Sha256Of((strOut + "/IMG_0.JPG").toStdString()), Sha256Of(card.originals[0]));
        QCOMPARE(Sha256Of((strOut + "/IMG_2.JPG").toStdString()), Sha256Of(card.originals[2]));

        // Stop pressed while the first file is saved (while its overwrite question is open, so the
        // worker is surely at it): that file is finished, the rest is not started, and the stop
        // request is cleared.
        QDir(strOut).removeRecursively();
        QDir().mkpath(strOut);
        QFile f0(strOut + "/IMG_0.JPG");
        QVERIFY(f0.open(QIODevice::WriteOnly));
        f0.write("old");
        f0.close();
        host.m_log.clear();
        host.m_icons.clear();
        boxes.m_answers = {QMessageBox::Yes};
        boxes.m_fnDuring = [&] { QTest::mouseClick(&page.m_btnScan, Qt::LeftButton); };
        RecoverToEnd(page);
        boxes.m_fnDuring = {};
        boxes.m_answers = {QMessageBox::No};
        QCOMPARE(QDir(strOut).entryList(QDir::Files), QStringList{"IMG_0.JPG"});
        QCOMPARE(Sha256Of((strOut + "/IMG_0.JPG").toStdString()), Sha256Of(card.originals[0]));
        QCOMPARE(host.LogWithIcons(), (QStringList{"0|Starting recovery.", "0|Recovery finished."}));
        QCOMPARE(page.m_btnScan.text(), QString("Scan"));
        // The stop request ended with that recovery: the next one saves every marked find (the
        // file already there is kept, as answered).
        RecoverToEnd(page);
        QCOMPARE(QDir(strOut).entryList(QDir::Files), (QStringList{"IMG_0.JPG", "IMG_1.JPG", "IMG_2.JPG"}));
        QCOMPARE(Sha256Of((strOut + "/IMG_2.JPG").toStdString()), Sha256Of(card.originals[2]));

        // Preview: a click on a row shows its find, and so does a double-click; the big
        // synthetic find first, then real photos. "~TMP.JPG" holds exactly the last one.
        QString strTmp = QString::fromStdString(m_home.File("cache")) + "/vornik/~TMP.JPG";
        page.resize(900, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const struct {
            int nRow;
            bool bDouble;
        } previews[] = {{4, false}, {1, false}, {2, true}};
        for (const auto& c : previews) {
            QTreeWidgetItem* pItem = page.m_listFound.topLevelItem(c.nRow);
            page.m_listFound.scrollToItem(pItem);
            const QPoint pt = page.m_listFound.visualItemRect(pItem).center();
            QTest::mouseClick(page.m_listFound.viewport(), Qt::LeftButton, {}, pt);
            if (c.bDouble) { // the second press and release of a double-click
                QTest::mouseDClick(page.m_listFound.viewport(), Qt::LeftButton, {}, pt);
                QTest::mouseRelease(page.m_listFound.viewport(), Qt::LeftButton, {}, pt);
            }
            QTRY_VERIFY(!page.IsPreviewRunning());
            QCOMPARE(Sha256Of(strTmp.toStdString()), Sha256Of(card.originals[size_t(c.nRow)]));
            QVERIFY(page.m_wndPreview.IsShowingImage());
        }
        QCOMPARE(page.m_wndPreview.Path(), strTmp);
    }

    // However a run ends, the page follows it to its end: idle, its worker joined, the window
    // free and every control usable again.
    void everyRunEndsIdle_data() {
        QTest::addColumn<int>("eEnd");
        QTest::addColumn<QString>("strLast"); // the last log line, where it is fixed
        QTest::newRow("scan finished") << int(kScanFinished) << QString("2 photos found.");
        QTest::newRow("scan stopped")
            << int(kScanStopped) << QString("1 photo found before the scan was aborted.");
        QTest::newRow("card vanishes during the scan")
            << int(kScanVanishes) << QString("Scan aborted: the drive could not be read.");
        QTest::newRow("recovery finished") << int(kRecovered) << QString("Recovery finished.");
        QTest::newRow("card gone before the recovery")
            << int(kSourceGone) << QString("Error reading source drive");
        QTest::newRow("page goes while the recovery asks") << int(kPageGoes) << QString();
    }
    void everyRunEndsIdle() {
        QFETCH(int, eEnd);
        QFETCH(QString, strLast);
        CTempDir dir;
        Bytes jpeg = LoadFixture("progressive-120x90.jpg");
        Bytes disk(8 << 20, 0);
        Place(disk, 0, jpeg);
        Place(disk, 7 << 20, jpeg);
        std::string strDrive = dir.File("card.img");
        WriteDisk(strDrive, disk);
        std::unique_ptr<CFaultDisk> pRig;
        if (eEnd == kScanStopped || eEnd == kScanVanishes) {
            VORNIK_QREQUIRE(FuseUnavailableReason());
            FAULTDISK_CONFIG config = FAULTDISK_CONFIG().Image(strDrive);
            if (eEnd == kScanStopped)
                config.Slow(1024, 16383, 150000);
            else
                config.VanishAfterMiB(2);
            pRig = std::make_unique<CFaultDisk>(config);
            QVERIFY2(pRig->Start(), pRig->Error().c_str());
            strDrive = pRig->Node();
        }
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strDrive);
        CBoxAnswerer boxes;
        auto pPage = std::make_unique<CRecoverDlg>(&host);
        CRecoverDlg& page = *pPage;
        if (eEnd == kScanStopped)
            connect(page.m_listFound.model(), &QAbstractItemModel::rowsInserted, &page, [&] {
                if (page.m_listFound.topLevelItemCount() == 1)
                    QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
            });
        QTest::mouseClick(&page.m_btnScan, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.RunState() == ERunState::Idle, 20000);
        if (eEnd >= kRecovered) {
            QCOMPARE(page.m_listFound.topLevelItemCount(), 2);
            const QString strOut = QString::fromStdString(dir.File("out"));
            QDir().mkpath(strOut);
            page.m_fnChooseFolder = [&] { return strOut; };
            page.OnSelectAll();
            if (eEnd == kSourceGone)
                QVERIFY(std::filesystem::remove(strDrive));
            if (eEnd == kPageGoes) {
                // The worker waits on the question whether to replace the file; no event is
                // handled, so it stays unanswered until the page goes and answers it no.
                QFile f(strOut + "/IMG_0.JPG");
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("old");
                f.close();
                page.OnRecoverSelected();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                pPage.reset();
                QCOMPARE(QFileInfo(strOut + "/IMG_0.JPG").size(), 3);
                QVERIFY(boxes.m_texts.isEmpty());
                return;
            }
            RecoverToEnd(page);
        }
        QVERIFY(!page.IsWorkerRunning());
        QVERIFY(!host.IsOperationInProgress());
        QCOMPARE(page.m_btnScan.text(), QString("Scan"));
        for (QWidget* p :
             std::initializer_list<QWidget*>{&page.m_btnScan, &page.m_btnRecover, &page.m_btnSelectAll,
                                             &page.m_btnDeselectAll, &page.m_cmbTypes, &page.m_chkDeep})
            QVERIFY(p->isEnabled());
        // The scan's closing words come before the count of its finds.
        if (!strLast.isEmpty())
            QCOMPARE(eEnd == kScanVanishes ? host.m_log[host.m_log.size() - 2] : host.m_log.last(), strLast);
    }

    // A folder on the card being recovered is only used after the user agreed.
    void folderOnTheScannedDiskAsksFirst() {
        std::string strWhy = LoopUnavailableReason();
        VORNIK_QREQUIRE(strWhy);
        CTempDir dir;
        std::string strImage = dir.File("disk.img");
        QVERIFY(MakeSparseFile(strImage, 32 << 20));
        QCOMPARE(RunCommand({"mkfs.ext4", "-q", "-F", strImage}), 0);
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        std::string strMount = dir.File("mnt");
        std::filesystem::create_directory(strMount);
        QVERIFY(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr) == 0);
        struct CUnmount {
            std::string str;
            ~CUnmount() { ::umount2(str.c_str(), MNT_DETACH); }
        } unmount{strMount};
        std::filesystem::copy_file(FixturePath("photo-400x300.jpg"), strMount + "/a.jpg");
        ::sync();

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CRecoverDlg page(&host);
        ScanToEnd(page);
        QCOMPARE(page.m_listFound.topLevelItemCount(), 1);
        page.OnSelectAll();
        QString strOut = QString::fromStdString(strMount);
        page.m_fnChooseFolder = [&] { return strOut; };
        CBoxAnswerer boxes;
        boxes.m_answers = {QMessageBox::No};
        host.m_log.clear();
        host.m_icons.clear();
        RecoverToEnd(page);
        QCOMPARE(boxes.m_texts.size(), 1);
        QVERIFY(boxes.m_texts[0].contains("lies on the drive being recovered"));
        QVERIFY(host.m_log.isEmpty());
        QVERIFY(!QFileInfo::exists(strOut + "/IMG_0.JPG"));
        boxes.m_answers = {QMessageBox::Yes};
        RecoverToEnd(page);
        QCOMPARE(Sha256Of((strOut + "/IMG_0.JPG").toStdString()), Sha256Of(FixturePath("photo-400x300.jpg")));
    }
};

QTEST_MAIN(CRecoverDlgTest)
#include "CRecoverDlgTest.moc"
