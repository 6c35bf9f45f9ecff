#include "capacity/CapacityRecord.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/CCardDiagDialog.h"
#include "diagnose/CFormatDialog.h"
#include "diagnose/COptionDialog.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagResume.h"
#include "diagnose/FormatDisk.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"
#include "ui/CBarStatic.h"
#include "ui/CGradientButton.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

class CUrlCatcher : public QObject {
    Q_OBJECT
  public slots:
    void Open(const QUrl& url) { m_urls.push_back(url); }

  public:
    QList<QUrl> m_urls;
};

const QString kNoErrors =
    QStringLiteral("Test completed with no errors found, if you encounter any further problems, "
                   "please contact your flash card manufacturer, and/or your camera service "
                   "center.");
// Start checks the capacity first; Q-Test's two byte values read back say nothing about it.
const QString kHoldsWhatItClaims = QStringLiteral("No errors: the card holds the 8.0 MiB it claims.");
const QString kCleanNoCapacity = QStringLiteral(
    "No errors: every sector of the 8.0 MiB read back as written. This test does not check the "
    "capacity (the ADDRESS pattern or the capacity probe does).");

// The ways a run can end, for the table of runs that must all leave the page idle.
enum ERunEnd {
    kContinuedErrorOnFirstBlock, // a continued run whose own error rule ends it at its first block
    kContinuedOnTheRig,          // the same on a block device (the fault rig)
    kContinuedOneSectorLeft,     // a continued run with only the last sector of its last pass to read
    kStoppedByUser,
    kErrorRule,     // a fresh run ended by the error rule (the fault rig)
    kVanished,      // the card drops off (the fault rig)
    kPutBackFailed, // a card that stops storing: the capacity check cannot put the data back
};

// Rig cards whose verdict the closing box must hold.
enum ERigCard { kGenuine, kWraparound, kLimboCached, kStopsStoring, kBitFlips };

// A stopped Start (sector mode, pattern 0x3C, stopping at the first error) saved for strImage,
// to go on in pass nPass at sector nSector.
bool SaveStoppedStart(const std::string& strImage, uint32_t nPass, uint64_t nSector) {
    int nErrno = 0;
    auto pDevice = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErrno);
    if (!pDevice)
        return false;
    DIAG_STATE state;
    state.identity = GetJournalIdentity(strImage, *pDevice);
    state.options.bQuickTest = 0;
    state.options.bStopAtError = 1;
    state.byPattern = 0x3C;
    state.nCycles = 1;
    state.position.nPass = nPass;
    state.position.nBlock = nSector;
    state.position.nSector = nSector;
    return SaveDiagState(DiagStatePathFor(state.identity), state);
}

// The start step runs on the page's worker: a click's questions and refusals come once it has.
void UntilIdle(const CCardDiagDialog& page) {
    QTRY_VERIFY_WITH_TIMEOUT(page.RunState() == EDiagRunState::Idle, 60000);
}

QString WithoutSlowRegionLines(const QString& strText) {
    return QString::fromStdString(::WithoutSlowRegionLines(strText.toStdString()));
}
QString WithoutSlowRegionLines(const QStringList& lines) {
    return WithoutSlowRegionLines(lines.join('\n'));
}

} // namespace

class CDiagPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<CTempDir> m_pDir;
    std::string m_strOldCwd;

    std::string Config() const { return m_pDir->Path() + "/config/vornik/"; }

    std::unique_ptr<CTempDir> m_pSettingsDir;

  private slots:
    // Qt fixes the folder of its settings file at first use, so the progress popup's saved
    // position would land in the first test's folder after it is gone: give the settings one
    // folder for the whole run.
    void initTestCase() {
        m_pSettingsDir = std::make_unique<CTempDir>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(m_pSettingsDir->Path()));
    }
    void cleanupTestCase() { m_pSettingsDir.reset(); }

    void init() {
        m_pDir = std::make_unique<CTempDir>();
        std::filesystem::create_directories(m_pDir->Path() + "/config/vornik");
        std::filesystem::create_directories(m_pDir->Path() + "/cwd");
        ::setenv("XDG_CONFIG_HOME", (m_pDir->Path() + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_pDir->Path() + "/cache").c_str(), 1);
        // No installed default pattern file or manual unless a test puts one there.
        std::filesystem::create_directories(m_pDir->Path() + "/data");
        ::setenv("VORNIK_DATA_DIR", (m_pDir->Path() + "/data").c_str(), 1);
        m_strOldCwd = std::filesystem::current_path().string();
        std::filesystem::current_path(m_pDir->Path() + "/cwd");
    }
    void cleanup() {
        std::filesystem::current_path(m_strOldCwd);
        m_pDir.reset();
    }

    void startupLoadsFilesAndSavesOptionsAtTheEnd() {
        CFakeHost host;
        {
            CCardDiagDialog page(&host);
            QCOMPARE(host.m_log, QStringList{QStringLiteral("Test patterns loaded failed.")});
            QCOMPARE(host.m_icons, QList<int>{2});
            QCOMPARE(page.m_comboPattern->count(), 2);
            QCOMPARE(page.m_comboPattern->itemText(1), QStringLiteral("ADDRESS"));
            QVERIFY(page.Options() == TEST_OPTIONS{});
            QVERIFY(std::filesystem::exists(Config() + "OPTIONS.INI"));
            QVERIFY(page.m_btnStart->isEnabled());
            QVERIFY(!page.m_btnPause->isEnabled());
            QVERIFY(!page.m_btnStop->isEnabled());
            QVERIFY(page.m_barUsage->isHidden());
        }
        std::ofstream(Config() + "PATTERNS.TXT") << "Patterns\r\nAA\r\n55\r\n";
        std::ofstream(Config() + "OPTIONS.INI") << "QuickTest=FALSE\r\nErrLimit=7\r\n";
        host.m_log.clear();
        {
            CCardDiagDialog page(&host);
            QCOMPARE(host.m_log, QStringList{QStringLiteral("Test patterns loaded OK.")});
            QCOMPARE(page.m_comboPattern->count(), 4);
            QCOMPARE(page.m_comboPattern->itemText(1), QStringLiteral("0xAA"));
            QCOMPARE(page.m_comboPattern->itemText(3), QStringLiteral("ADDRESS"));
            QCOMPARE(page.Options().bQuickTest, 0);
            QCOMPARE(page.Options().nErrLimit, 7u);
        }
        std::ifstream in(Config() + "OPTIONS.INI");
        std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QCOMPARE(QString::fromStdString(strText), QString::fromStdString(FormatOptionsText(
                                                      ParseOptionsText("QuickTest=FALSE\nErrLimit=7\n"))));
    }

    // A first start copies the installed default pattern file into the configuration folder and
    // loads it; Help opens the installed manual, or the bundled one from the cache folder.
    void firstStartUsesTheInstalledFiles() {
        CUrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "Open");
        const std::string strData = m_pDir->Path() + "/data/";
        const std::string strCache = m_pDir->Path() + "/cache/vornik/";
        for (bool bInstalled : {false, true}) {
            if (bInstalled) {
                std::ofstream(strData + "PATTERNS.TXT") << "Default\nA5\n";
                std::ofstream(strData + "VornikHlp.html") << "<html>installed</html>";
            }
            CFakeHost host;
            CCardDiagDialog page(&host);
            QCOMPARE(host.m_log, QStringList{bInstalled ? QStringLiteral("Test patterns loaded OK.")
                                                        : QStringLiteral("Test patterns loaded failed.")});
            QCOMPARE(std::filesystem::exists(Config() + "PATTERNS.TXT"), bInstalled);
            QCOMPARE(page.m_comboPattern->count(), bInstalled ? 3 : 2);
            QTest::mouseClick(page.m_btnHelp, Qt::LeftButton);
            const std::string strOpened =
                bInstalled ? strData + "VornikHlp.html" : strCache + "VornikHlp.html";
            QCOMPARE(catcher.m_urls.back(), QUrl::fromLocalFile(QString::fromStdString(strOpened)));
            QVERIFY(std::filesystem::file_size(strOpened) > 0);
        }
        QCOMPARE(catcher.m_urls.size(), 2);
        QDesktopServices::unsetUrlHandler("file");
    }

    void startOnAnImageRunsAndReturnsToIdle() {
        const std::string strImage = m_pDir->File("card.img");
        QVERIFY(MakeSparseFile(strImage, (8ull << 20) + 3 * 512));
        std::ofstream("PATTERNS.TXT") << "h\n3C\n";
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CCardDiagDialog page(&host);
        page.m_comboPattern->setCurrentIndex(1);
        CBoxAnswerer boxes;
        host.m_log.clear();
        QTest::mouseClick(page.m_btnStart, Qt::LeftButton);
        QVERIFY(page.IsRunning());
        QVERIFY(host.IsOperationInProgress());
        QVERIFY(!page.m_btnStart->isEnabled());
        QVERIFY(page.m_btnStop->isEnabled());
        QVERIFY(!page.m_chkKeepData->isEnabled()); // what the run does is settled at its start
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(WithoutSlowRegionLines(host.m_log),
                 (QStringList{QStringLiteral("Trying to determine addressable size of media."),
                              QStringLiteral("Addressable size is:8390144 bytes,8.0MB."),
                              QStringLiteral("Test started."), kHoldsWhatItClaims,
                              QStringLiteral("Test finished.")})
                     .join('\n'));
        QCOMPARE(WithoutSlowRegionLines(boxes.m_texts.last()),
                 kNoErrors + QStringLiteral("\n\n") + kHoldsWhatItClaims);
        QCOMPARE(page.m_progressTotal->value(), 100);
        QCOMPARE(page.m_labelTotal->text(), QStringLiteral("Total Progress: 100%"));
        QVERIFY(!host.IsOperationInProgress());
        QVERIFY(page.m_btnStart->isEnabled());
        QVERIFY(page.m_chkKeepData->isEnabled());
        QCOMPARE(host.m_nDiskChanged, 1); // the other pages show the written disk
        std::ifstream in(strImage, std::ios::binary);
        std::string strData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QVERIFY(strData.find_first_not_of('\x3C') == std::string::npos);
    }

    // Capacity... probes the selected card on a worker while the page and the window are busy,
    // logs the probe's notes and the verdict, ends with the verdict in a box, puts the card's
    // data back (no journal is left) and leaves the result for the Report page.
    void capacityProbeKeepsTheDataAndReportsTheVerdict() {
        ClearCapacityResults();
        const std::string strImage = m_pDir->File("card.img");
        std::string strData(32u << 20, '\0');
        for (size_t i = 0; i < strData.size(); ++i)
            strData[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(strImage, std::ios::binary).write(strData.data(), std::streamsize(strData.size()));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        host.m_log.clear();
        QTest::mouseClick(page.m_btnCapacity, Qt::LeftButton);
        QVERIFY(page.IsCapacityRunning());
        QVERIFY(page.IsWorkerRunning());
        QVERIFY(host.IsOperationInProgress());
        QVERIFY(!page.m_btnStart->isEnabled());
        QVERIFY(!page.m_btnCapacity->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsCapacityRunning(), 300000);
        QVERIFY(!host.IsOperationInProgress());
        QVERIFY(page.m_btnStart->isEnabled());
        const QString strVerdict = QStringLiteral("No errors: the card holds the 32.0 MiB it claims.");
        QCOMPARE(host.m_log.first(), QStringLiteral("Capacity check of %1 started.").arg(host.m_strDrive));
        QVERIFY2(host.m_log.filter(QStringLiteral("Round 1:")).size() == 1,
                 qPrintable(host.m_log.join('\n')));
        QCOMPARE(host.m_log.last(), strVerdict);
        QCOMPARE(boxes.m_texts.last(), strVerdict);
        QVERIFY(page.m_labelTime->text().startsWith(QStringLiteral("Elapsed 0:")));
        std::ifstream in(strImage, std::ios::binary);
        QVERIFY(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) ==
                strData);
        for (const auto& e : std::filesystem::recursive_directory_iterator(m_pDir->Path() + "/cache"))
            QVERIFY2(e.path().extension() != ".vjournal", e.path().c_str());
        auto record = LastCapacityResult(strImage, strData.size());
        QVERIFY(record.has_value());
        QCOMPARE(int(record->eMethod), int(ECapacityMethod::Probe));
        QCOMPARE(host.m_nDiskChanged, 1);
    }

    // Help opens the bundled manual; where no program can show it (a handler that cannot take the
    // file stands for a desktop without a launcher) a box says where it is. The manual covers
    // every page and the command line.
    void helpWithoutALauncherSaysWhereTheManualIs() {
        const QByteArray strOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(m_pDir->Path() + "/cache"));
        QObject receiver;
        QDesktopServices::setUrlHandler("file", &receiver, "NoSuchSlot");
        CFakeHost host;
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        QTest::mouseClick(page.m_btnHelp, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler("file");
        qputenv("XDG_CACHE_HOME", strOldCache);
        QCOMPARE(boxes.m_texts.size(), 1);
        const QString strManual = QString::fromStdString(m_pDir->Path()) + "/cache/vornik/VornikHlp.html";
        QVERIFY2(boxes.m_texts[0].contains(strManual), qPrintable(boxes.m_texts[0]));
        QFile file(strManual);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString strHtml = QString::fromUtf8(file.readAll());
        for (const char* pszId : {"diagnose", "speed", "inspect", "report", "recover", "cli"})
            QVERIFY2(strHtml.contains(QStringLiteral("<h2 id=\"%1\">").arg(QLatin1String(pszId))), pszId);
    }

    // Without a mounted file system there is no used or free space to print: the page gives the
    // disk's size (as the Report page and the command line give it, not in whole cylinders) and
    // says why there are no figures, for a file system that is not mounted and for an erased
    // disk alike.
    void usageWithoutAMountedFileSystemIsNotGuessed() {
        const struct {
            const char* pszName;
            bool bFat;
            const char* pszLabel;
            const char* pszBar;
        } cases[] = {
            {"fat.img", true, "Disk Size: 16.00 MB, used and free space unknown",
             "File system (vfat) not mounted"},
            {"erased.img", false, "Disk Size: 16.00 MB, no file system found", "Unformatted/Bad Filesys"},
        };
        for (const auto& c : cases) {
            const std::string strImage = m_pDir->File(c.pszName);
            QVERIFY(MakeSparseFile(strImage, 16ull << 20));
            if (c.bFat)
                QCOMPARE(RunCommand({"mkfs.fat", "-F", "16", strImage}), 0);
            CFakeHost host;
            host.m_strDrive = QString::fromStdString(strImage);
            CCardDiagDialog page(&host);
            page.PostDriveChanged();
            QTRY_COMPARE(page.GetDriveChangedCount(), 1);
            QCOMPARE(page.m_labelUsage->text(), QString::fromLatin1(c.pszLabel));
            QCOMPARE(page.m_barUsage->GetText(), QString::fromLatin1(c.pszBar));
            QCOMPARE(page.m_barUsage->GetPercent(), 0);
        }
    }

    void refusalsLeaveThePageIdle() {
        const std::string strImage = m_pDir->File("card.img");
        QVERIFY(MakeSparseFile(strImage, 8ull << 20));
        CFakeHost host;
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        host.m_log.clear();
        // No drive.
        page.OnStart();
        UntilIdle(page);
        page.OnQuickTest();
        UntilIdle(page);
        QCOMPARE(boxes.m_texts,
                 (QStringList{QStringLiteral("No selected drive!"), QStringLiteral("No selected drive!")}));
        QCOMPARE(host.m_log, QStringList{QStringLiteral("No drives selected.")});
        // Cancel at the warning: Start logs it, Q-Test does not.
        host.m_strDrive = QString::fromStdString(strImage);
        host.m_log.clear();
        boxes.m_answers = {QMessageBox::Cancel};
        page.OnStart();
        UntilIdle(page);
        page.OnQuickTest();
        UntilIdle(page);
        QCOMPARE(host.m_log, QStringList{QStringLiteral("Testing aborted by user.")});
        // A cycle count out of range is refused before anything else.
        boxes.m_texts.clear();
        page.m_editCycles->setText(QStringLiteral("0"));
        page.OnStart();
        UntilIdle(page);
        QCOMPARE(boxes.m_texts, QStringList{QStringLiteral("Please enter an integer between 1 and 100.")});
        QVERIFY(!page.IsRunning());
        QVERIFY(!host.IsOperationInProgress());
    }

    // A page torn down while its worker waits for the answer to a question (whether to continue
    // a stopped test, whether to erase) neither waits for ever nor takes it as a yes: the question
    // is answered no, nothing is written and no box comes up for a page that is gone.
    void pageGoesWhileItsWorkerAsks_data() {
        QTest::addColumn<bool>("bStopped");
        QTest::newRow("erase question") << false;
        QTest::newRow("continue question") << true;
    }
    void pageGoesWhileItsWorkerAsks() {
        QFETCH(bool, bStopped);
        const std::string strImage = m_pDir->File("card.img");
        const std::string strData(4u << 20, '\x5A');
        std::ofstream(strImage, std::ios::binary).write(strData.data(), std::streamsize(strData.size()));
        if (bStopped)
            QVERIFY(SaveStoppedStart(strImage, 1, 2048));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CBoxAnswerer boxes;
        {
            CCardDiagDialog page(&host);
            page.OnStart();
            QVERIFY(page.IsWorkerRunning());
            // No event is handled here, so the worker's question stays unanswered.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        QCOMPARE(boxes.m_texts, QStringList{});
        std::ifstream in(strImage, std::ios::binary);
        QVERIFY(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) ==
                strData);
    }

    void secondStartWhileSizingIsIgnored() {
        const std::string strImage = m_pDir->File("card.img");
        QVERIFY(MakeSparseFile(strImage, 8ull << 20));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        int nNested = 0;
        boxes.m_fnDuring = [&] {
            if (nNested++ == 0) { // while the first Start asks its question
                page.OnStart();
                page.OnQuickTest();
                page.OnOptions();
            }
        };
        page.OnQuickTest();
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(host.m_log.count(QStringLiteral("Test started.")), 1);
    }

    void pauseThenStopAborts() {
        const std::string strImage = m_pDir->File("card.img");
        QVERIFY(MakeSparseFile(strImage, 64ull << 20));
        std::ofstream(Config() + "OPTIONS.INI") << "QuickTest=FALSE\n";
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CCardDiagDialog page(&host);
        page.m_editCycles->setText(QStringLiteral("100"));
        CBoxAnswerer boxes;
        page.OnStart();
        QVERIFY(page.IsRunning());
        QTest::mouseClick(page.m_btnPause, Qt::LeftButton);
        QCOMPARE(page.m_btnPause->text(), QStringLiteral("Resume"));
        QCOMPARE(page.m_btnPause->GetBitmap(), 156);
        QTest::mouseClick(page.m_btnStop, Qt::LeftButton);
        QCOMPARE(page.m_btnPause->text(), QStringLiteral("Pause"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(host.m_log.last(), QStringLiteral("Test aborted by user."));
        QVERIFY(boxes.m_texts.contains(QStringLiteral("Are you sure to stop current operation?")));
        QVERIFY(boxes.m_texts.last().startsWith(QStringLiteral("Test aborted by user with no errors found")));
        QVERIFY(page.m_btnStart->isEnabled());
        // A stopped test did not cover the disk: its bars keep the share it reached.
        QVERIFY(page.m_progressTotal->value() < 100);
        QVERIFY(page.m_labelTotal->text() != QStringLiteral("Total Progress: 100%"));
        QCOMPARE(page.m_labelTotal->text(),
                 QStringLiteral("Total Progress: %1%").arg(page.m_progressTotal->value()));
        QCOMPARE(host.m_nDiskChanged, 1);
        // The stop ended that run only: the next one runs on past its first blocks.
        page.OnStart();
        QVERIFY(page.IsRunning());
        QTRY_VERIFY_WITH_TIMEOUT(page.m_labelAction->text().startsWith(QStringLiteral("Action: Writing@")) &&
                                     !page.m_labelAction->text().endsWith(QStringLiteral("@0 sector")),
                                 60000);
        QVERIFY(page.IsRunning());
        page.OnStopTest();
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(host.m_log.last(), QStringLiteral("Test aborted by user."));
    }

    // However a run ends, the page follows it to its end: idle, the worker joined, the window
    // free again, Start, Q-Test and Exit usable and the elapsed time no longer counting. The
    // continued runs take their saved options (stop at the first error) while the page's own go
    // on after errors: the page must not judge the end of a run by rules of its own.
    void everyRunEndsIdle_data() {
        QTest::addColumn<int>("eEnd");
        QTest::addColumn<QString>("strClosing"); // how the last box begins
        QTest::newRow("continued, error on its first block")
            << int(kContinuedErrorOnFirstBlock)
            << QStringLiteral("Bad sectors: 2048–4095 (2048 sectors, mismatching).\n"
                              "The check was stopped before it was complete.");
        QTest::newRow("continued on the rig, error on its first block")
            << int(kContinuedOnTheRig)
            << QStringLiteral("Bad sectors: 2048–4095 (2048 sectors, mismatching).\n"
                              "The check was stopped before it was complete.");
        QTest::newRow("continued, one sector left")
            << int(kContinuedOneSectorLeft) << QStringLiteral("Test completed with no errors found");
        QTest::newRow("stopped by the user") << int(kStoppedByUser) << QStringLiteral("Test aborted by user");
        QTest::newRow("error rule") << int(kErrorRule)
                                    << QStringLiteral("Bad sectors: 1000 (1 sector, unreadable).\n"
                                                      "The check was stopped before it was complete.");
        QTest::newRow("vanished card")
            << int(kVanished) << QStringLiteral("The card stopped responding at sector ");
        QTest::newRow("put-back failed")
            << int(kPutBackFailed) << QStringLiteral("The card stopped storing writes after 1.0 MiB");
    }
    void everyRunEndsIdle() {
        QFETCH(int, eEnd);
        QFETCH(QString, strClosing);
        std::unique_ptr<CFaultDisk> pRig;
        std::string strDrive = m_pDir->File("card.img");
        const bool bOnRig =
            eEnd == kErrorRule || eEnd == kVanished || eEnd == kPutBackFailed || eEnd == kContinuedOnTheRig;
        const bool bContinuedError = eEnd == kContinuedErrorOnFirstBlock || eEnd == kContinuedOnTheRig;
        if (bOnRig) {
            VORNIK_QREQUIRE(FuseUnavailableReason());
            FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(16 << 20);
            if (eEnd == kErrorRule)
                config.Bad(1000, 1000, EFaultOp::Read);
            else if (eEnd == kVanished)
                config.VanishAfterMiB(2);
            else if (eEnd == kPutBackFailed)
                config.StopStoringAfterMiB(1);
            pRig = std::make_unique<CFaultDisk>(config);
            QVERIFY2(pRig->Start(), pRig->Error().c_str());
            strDrive = pRig->Node();
        } else if (eEnd == kContinuedOneSectorLeft) {
            const std::string strWritten(8u << 20, '\x3C'); // what the stopped run wrote
            std::ofstream(strDrive, std::ios::binary)
                .write(strWritten.data(), std::streamsize(strWritten.size()));
        } else {
            QVERIFY(MakeSparseFile(strDrive, eEnd == kStoppedByUser ? 64ull << 20 : 8ull << 20));
        }
        // The page's own options go on after errors, but for the run the error rule is to end.
        std::ofstream(Config() + "OPTIONS.INI")
            << "QuickTest=FALSE\nStopAtError=" << (eEnd == kErrorRule ? "TRUE" : "FALSE") << "\n";
        if (bContinuedError)
            QVERIFY(SaveStoppedStart(strDrive, 1, 2048)); // the read pass finds zeros, not 0x3C
        if (eEnd == kContinuedOneSectorLeft)
            QVERIFY(SaveStoppedStart(strDrive, 1, 16383));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strDrive);
        CCardDiagDialog page(&host);
        CFakeRunClock clock;
        page.SetRunClock(clock);
        CBoxAnswerer boxes;
        host.m_log.clear();
        if (eEnd == kStoppedByUser)
            page.m_editCycles->setText(QStringLiteral("100"));
        if (eEnd == kPutBackFailed)
            page.m_chkKeepData->setChecked(true);
        if (eEnd == kErrorRule || eEnd == kVanished)
            page.OnQuickTest();
        else
            page.OnStart();
        QVERIFY2(page.RunState() != EDiagRunState::Idle, qPrintable(host.m_log.join('\n')));
        QVERIFY(host.IsOperationInProgress());
        if (eEnd == kStoppedByUser) {
            page.OnStopTest();
            QCOMPARE(page.RunState(), EDiagRunState::Stopping);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(page.RunState() == EDiagRunState::Idle, qPrintable(host.m_log.join('\n')),
                                  60000);
        QVERIFY(!page.IsRunning());
        QVERIFY(!page.IsWorkerRunning());
        QVERIFY(!host.IsOperationInProgress());
        for (QWidget* p : {page.m_btnStart, page.m_btnQuickTest, page.m_btnExit, page.m_btnCapacity})
            QVERIFY2(p->isEnabled(), qPrintable(static_cast<QPushButton*>(p)->text()));
        QVERIFY(!page.m_btnPause->isEnabled());
        QVERIFY(!page.m_btnStop->isEnabled());
        QCOMPARE(page.m_btnPause->text(), QStringLiteral("Pause"));
        QCOMPARE(host.m_nDiskChanged, 1);
        // The elapsed time stands still: an hour later on the run's clock it reads the same.
        QVERIFY(!page.IsRunClockTicking());
        const QString strTime = page.m_labelTime->text();
        clock.Advance(std::chrono::hours(1));
        QTest::qWait(300);
        QCOMPARE(page.m_labelTime->text(), strTime);
        if (bContinuedError || eEnd == kContinuedOneSectorLeft) {
            QVERIFY(boxes.m_texts.contains(QStringLiteral("Continue the stopped test from sector %1?")
                                               .arg(eEnd == kContinuedOneSectorLeft ? 16383 : 2048)));
            QVERIFY2(host.m_log.contains(QStringLiteral("Test started.")), qPrintable(host.m_log.join('\n')));
        }
        if (bContinuedError) {
            // The run's own rule: its error shows in a box too, and is the only one.
            const QStringList errors = host.m_log.filter(QStringLiteral("Error sector: "));
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors[0].startsWith(QStringLiteral("Error sector: 2048 (")), qPrintable(errors[0]));
            QCOMPARE(boxes.m_texts.filter(QStringLiteral("Error sector: ")).size(), 1);
        }
        // The closing box of that very ending.
        QVERIFY2(boxes.m_texts.last().startsWith(strClosing), qPrintable(boxes.m_texts.last()));
        // Nothing holds the page: the next run starts.
        page.OnQuickTest();
        QVERIFY(page.IsRunning());
        page.OnStopTest();
        QTRY_VERIFY_WITH_TIMEOUT(page.RunState() == EDiagRunState::Idle, 60000);
        QVERIFY(!page.IsWorkerRunning());
    }

    // Rig cards through Start with the page's default options, and with the data kept: the run's
    // closing box holds the same verdict the command line prints for that card, whole, and the log
    // ends with it.
    void closingBoxHoldsTheVerdict_data() {
        QTest::addColumn<int>("eCard");
        QTest::addColumn<bool>("bKeep");
        QTest::addColumn<QString>("strVerdict");
        const QString strWrap =
            QStringLiteral("The card holds only 16.0 MiB of the 64.0 MiB it claims: data "
                           "written from sector 32768 on comes back at sector 0 (wraparound).");
        const QString strLimbo =
            QStringLiteral("The card holds only 16.0 MiB of the 64.0 MiB it claims: data "
                           "written from sector 32768 on is lost (limbo).");
        const QString strFlips = QStringLiteral("Bad sectors: 20000–20031 (32 sectors, mismatching).");
        for (bool bKeep : {false, true}) {
            const char* pszMode = bKeep ? ", keeping the data" : "";
            QTest::addRow("genuine%s", pszMode)
                << int(kGenuine) << bKeep
                << QStringLiteral("No errors: the card holds the 32.0 MiB it claims.");
            QTest::addRow("wraparound%s", pszMode) << int(kWraparound) << bKeep << strWrap;
            QTest::addRow("limbo behind a cache of writes past the end%s", pszMode)
                << int(kLimboCached) << bKeep << strLimbo;
            QTest::addRow("stops storing%s", pszMode)
                << int(kStopsStoring) << bKeep << QStringLiteral("The card stopped storing writes after ");
            QTest::addRow("bit flips%s", pszMode) << int(kBitFlips) << bKeep << strFlips;
        }
    }
    void closingBoxHoldsTheVerdict() {
        QFETCH(int, eCard);
        QFETCH(bool, bKeep);
        QFETCH(QString, strVerdict);
        VORNIK_QREQUIRE(FuseUnavailableReason());
        constexpr uint64_t M = 1 << 20;
        FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(32 * M);
        switch (eCard) {
        case kWraparound:
            config.ImageBytes(16 * M).ClaimedBytes(64 * M);
            break;
        case kLimboCached:
            config.ImageBytes(16 * M).ClaimedBytes(64 * M).Limbo().WriteCacheBeyondEnd(2 * M);
            break;
        case kStopsStoring:
            config.StopStoringAfterMiB(12);
            break;
        case kBitFlips:
            config.Flip(20000, 20031);
            break;
        }
        CFaultDisk disk(config);
        QVERIFY2(disk.Start(), disk.Error().c_str());
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(disk.Node());
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        page.m_chkKeepData->setChecked(bKeep);
        page.OnStart();
        QTRY_VERIFY2_WITH_TIMEOUT(page.RunState() == EDiagRunState::Idle, qPrintable(host.m_log.join('\n')),
                                  120000);
        QVERIFY(!boxes.m_texts.isEmpty());
        const QString strBox = boxes.m_texts.last();
        QVERIFY2(strBox.contains(strVerdict), qPrintable(strBox));
        if (eCard != kGenuine) {
            QVERIFY2(!strBox.contains(QStringLiteral("No errors")), qPrintable(strBox));
            QVERIFY2(!strBox.contains(QStringLiteral("no errors found")), qPrintable(strBox));
        }
        // The log holds the verdict whole, not cut short.
        QVERIFY2(host.m_log.join('\n').contains(strVerdict), qPrintable(host.m_log.join('\n')));
    }
    void badSectorOnTheRigStopsAtTheFirstError() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(8 << 20).Bad(1000, 1000, EFaultOp::Read));
        QVERIFY2(disk.Start(), disk.Error().c_str());
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(disk.Node());
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        page.OnQuickTest();
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        // The error ended the run; its verdict, with the exact sector, closes the log and follows
        // the error's box in a box of its own.
        QTRY_COMPARE(host.m_log.last(), QStringLiteral("The check was stopped before it was complete."));
        QTRY_COMPARE(boxes.m_texts.size(), 3); // the erase question, the error, the verdict
        QCOMPARE(boxes.m_texts[1], QStringLiteral("Error sector: 945 (Input/output error)\n"));
        QCOMPARE(boxes.m_texts[2], QStringLiteral("Bad sectors: 1000 (1 sector, unreadable).\n"
                                                  "The check was stopped before it was complete."));
        QCOMPARE(host.m_log.mid(host.m_log.size() - 3, 2),
                 (QStringList{QStringLiteral("Error sector: 945 (Input/output error)"),
                              QStringLiteral("Bad sectors: 1000 (1 sector, unreadable).")}));
        QCOMPARE(host.m_icons[host.m_icons.size() - 3], 2);
        QVERIFY(!host.IsOperationInProgress());
        QVERIFY(page.m_btnQuickTest->isEnabled());
    }

    void formatFollowsAFinishedTestAndAnAnsweredGeometryFailure() {
        const std::string strImage = m_pDir->File("card.img");
        QVERIFY(MakeSparseFile(strImage, 8ull << 20));
        std::ofstream(Config() + "OPTIONS.INI") << "FormatAfterDone=TRUE\nFormatType=FAT32\n";
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CCardDiagDialog page(&host);
        CBoxAnswerer boxes;
        QStringList formats;
        SetFormatDialogHandler([&](CFormatDialog& dlg) {
            formats << dlg.windowTitle();
            // Offered with the stored file system, full format.
            return dlg.m_pFileSystem->currentText() == QStringLiteral("FAT32") && !dlg.m_pQuick->isChecked()
                       ? FORMAT_DONE
                       : FORMAT_ERROR;
        });
        host.m_log.clear();
        page.OnQuickTest();
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(formats, QStringList{QStringLiteral("Format ") + host.m_strDrive});
        QCOMPARE(WithoutSlowRegionLines(host.m_log.mid(3)),
                 (QStringList{kCleanNoCapacity, QStringLiteral("Test finished."),
                              QStringLiteral("Format drive ") + host.m_strDrive + QStringLiteral(" now."),
                              QStringLiteral("Format done.")})
                     .join('\n'));

        // A drive whose geometry cannot be read: Yes offers the format, No says why.
        host.m_strDrive = QString::fromStdString(m_pDir->File("missing.img"));
        host.m_log.clear();
        page.OnStart();
        UntilIdle(page);
        QCOMPARE(boxes.m_texts.last(),
                 QStringLiteral(
                     "Unable to get total sectors, disk may be unformatted, would you like to format now?"));
        QCOMPARE(host.m_log,
                 (QStringList{QStringLiteral("Format drive ") + host.m_strDrive + QStringLiteral(" now."),
                              QStringLiteral("The drive cannot be formatted.")}));
        host.m_log.clear();
        boxes.m_answers = {QMessageBox::Ok, QMessageBox::No};
        page.OnStart();
        UntilIdle(page);
        QCOMPARE(boxes.m_texts.last(), QStringLiteral("Unable to get total sectors!"));
        QCOMPARE(host.m_log, QStringList{QStringLiteral("Unable to get total sectors.")});
        SetFormatDialogHandler({});
        QCOMPARE(formats.size(), 1);
    }

    // The format runs on a worker: the dialog refuses to close meanwhile and ends with the
    // outcome once the worker has returned.
    void formatDialogFormatsOnAWorker() {
        const std::string strImage = m_pDir->File("format.img");
        QVERIFY(MakeSparseFile(strImage, 32ull << 20));
        CBoxAnswerer boxes({QMessageBox::Ok});
        CFormatDialog dlg(nullptr, QString::fromStdString(strImage), 1);
        dlg.m_pQuick->setChecked(true);
        dlg.show();
        QSignalSpy finished(&dlg, &QDialog::finished);
        QTest::mouseClick(dlg.m_pStart, Qt::LeftButton);
        QVERIFY(dlg.IsFormatting());
        QVERIFY(!dlg.m_pStart->isEnabled() && !dlg.m_pClose->isEnabled());
        dlg.reject(); // Esc, the close box
        QVERIFY(dlg.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished[0][0].toInt(), int(FORMAT_DONE));
        QCOMPARE(dlg.Outcome(), int(FORMAT_DONE));
        QVERIFY(!dlg.IsFormatting());
        QVERIFY(!dlg.isVisible());
        QCOMPARE(boxes.m_texts.size(), 1); // the question only
    }

    void optionDialogShowsTheLimitOnlyWhenGoingOnAfterErrors() {
        TEST_OPTIONS o;
        COptionDialog dlg(nullptr, &o);
        QVERIFY(dlg.m_editLimit->isHidden());
        QVERIFY(dlg.m_spinLimit->isHidden());
        QVERIFY(dlg.m_staticLimit->isHidden() && dlg.m_staticErrors->isHidden());
        QVERIFY(dlg.m_pFormatType->isHidden());
        QTest::mouseClick(dlg.m_pStopAtError, Qt::LeftButton);
        QVERIFY(!dlg.m_editLimit->isHidden());
        QCOMPARE(dlg.m_editLimit->text(), QStringLiteral("50"));

        CBoxAnswerer boxes;
        dlg.m_editLimit->setText(QStringLiteral("101"));
        dlg.m_pQuickTest->setChecked(false);
        QTest::mouseClick(dlg.m_pOk, Qt::LeftButton);
        QCOMPARE(boxes.m_texts, QStringList{QStringLiteral("Please enter an integer between 1 and 100.")});
        QCOMPARE(dlg.result(), int(QDialog::Rejected)); // still open
        dlg.m_editLimit->setText(QStringLiteral("100"));
        QTest::mouseClick(dlg.m_pOk, Qt::LeftButton);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        TEST_OPTIONS back = dlg.GetOptions();
        QCOMPARE(back.bStopAtError, 0);
        QCOMPARE(back.nErrLimit, 100u);
        QCOMPARE(back.bQuickTest, 0);
        QCOMPARE(back.bVerify, 1);
        QVERIFY(o == TEST_OPTIONS{}); // the record itself changes only through the page
    }
};

QTEST_MAIN(CDiagPageTest)
#include "DiagPageTest.moc"
