#include "app/CAboutDlg.h"
#include "app/CDriveComboBox.h"
#include "app/CVornikApp.h"
#include "app/CVornikDlg.h"
#include "app/DemoCard.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/CCardDiagDialog.h"
#include "inspect/CInspectDialog.h"
#include "speed/CCardSpeedDlg.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"
#include "ui/CPageBase.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QtTest>

#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {
DRIVE_INFO Drive(const std::string& strId, const std::string& strName, bool bAccessible = true,
                 int nErrno = 0) {
    DRIVE_INFO d;
    d.strId = strId;
    d.strDisplayName = strName;
    d.bAccessible = bAccessible;
    d.nAccessErrno = nErrno;
    return d;
}

// A main window over a fake drive enumeration; message boxes are recorded and answered OK.
struct FIXTURE {
    explicit FIXTURE(std::vector<DRIVE_INFO> drives) : m_drives(std::move(drives)) {
        m_dlg.m_cmbDrive.SetEnumerator([this](const std::set<std::string>&) { return m_drives; });
        m_dlg.m_cmbDrive.SetDescriber([this](const std::string& strId, DRIVE_INFO& out) {
            for (const DRIVE_INFO& d : m_named)
                if (d.strId == strId) {
                    out = d;
                    return true;
                }
            return false;
        });
    }
    ~FIXTURE() { m_dlg.SetOperationState(false); }
    void Start() {
        m_dlg.show();
        m_dlg.InitDialog();
    }
    QStringList LogTexts() const {
        QStringList rows;
        for (int i = 0; i < m_dlg.m_listLog.topLevelItemCount(); ++i)
            rows << m_dlg.m_listLog.topLevelItem(i)->text(1);
        return rows;
    }
    int LogIcon(int nRow) const { return m_dlg.m_listLog.topLevelItem(nRow)->data(0, Qt::UserRole).toInt(); }
    CPageBase* Page(int i) const { return qobject_cast<CPageBase*>(m_dlg.GetPageWindow(i)); }
    void ClickTab(int nTab) {
        QTabBar* pBar = m_dlg.m_tabPages.tabBar();
        QTest::mouseClick(pBar, Qt::LeftButton, {}, pBar->tabRect(nTab).center());
    }

    std::vector<DRIVE_INFO> m_drives;
    std::vector<DRIVE_INFO> m_named;
    CBoxAnswerer m_boxes{{QMessageBox::Ok}};
    CVornikDlg m_dlg;
};
} // namespace

class CVornikDlgTest : public QObject {
    Q_OBJECT
  private slots:
    // The Diagnose page reads its option and pattern files from the configuration folder: give
    // it one of its own with a pattern file, so start-up logs "Test patterns loaded OK.".
    void initTestCase() {
        QVERIFY(m_dirConfig.isValid());
        qputenv("XDG_CONFIG_HOME", m_dirConfig.path().toLocal8Bit());
        QDir().mkpath(m_dirConfig.path() + "/vornik");
        QFile file(m_dirConfig.path() + "/vornik/PATTERNS.TXT");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Test patterns\n55\nAA\n");
    }

    void startUpLogAndDriveList() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "Busy (/dev/sdc)", false, EACCES),
                   Drive("/dev/mmcblk0", "Removable Disk (/dev/mmcblk0)")});
        f.Start();
        QCOMPARE(f.LogTexts(), (QStringList{"Card test started.", "Test patterns loaded OK.",
                                            "Drives refreshed.", "2 removable drive(s) found."}));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(f.LogIcon(i), 0);
        QCOMPARE(f.m_dlg.m_cmbDrive.count(), 2);
        QCOMPARE(f.m_dlg.m_cmbDrive.itemText(0), QStringLiteral("CARD (/dev/sdb)"));
        QCOMPARE(f.m_dlg.m_cmbDrive.itemText(1), QStringLiteral("Removable Disk (/dev/mmcblk0)"));
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdb"));
        QCOMPARE(f.m_dlg.m_tabPages.count(), 5);
        const QStringList tabs{"Diagnose", "Speed", "Inspect", "Report", "Recover"};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(f.m_dlg.m_tabPages.tabText(i), tabs[i]);
        QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), 0);
        QVERIFY(f.m_dlg.GetPageWindow(5) == nullptr);
        QVERIFY(f.m_dlg.GetPageWindow(-1) == nullptr);
    }

    // A journal an interrupted run left in the cache folder is offered back once the window is
    // up: one question naming the disk, the put-back off the user-interface thread, a log line.
    // A verdict longer than the log is wide wraps onto more lines of its row instead of being
    // cut with an ellipsis.
    void longLogLineWraps() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
        f.Start();
        f.m_dlg.resize(640, 480);
        const QString strVerdict =
            QStringLiteral("The card holds only 64.0 MiB of the 256.0 MiB it claims: data written from "
                           "sector 131072 on comes "
                           "back at sector 0 (wraparound). Bad sectors: 1000-1007 (8 sectors, unreadable).");
        f.m_dlg.AddLogLine(QStringLiteral("Short."), 0);
        f.m_dlg.AddLogLine(strVerdict, 1);
        QTreeWidget& log = f.m_dlg.m_listLog;
        const int n = log.topLevelItemCount();
        QTRY_VERIFY(log.visualItemRect(log.topLevelItem(n - 1)).height() >=
                    2 * log.visualItemRect(log.topLevelItem(n - 2)).height() - 2);
        QCOMPARE(log.topLevelItem(n - 1)->text(1), strVerdict);
    }

    void leftJournalIsOfferedBackAtStart() {
        QTemporaryDir cache;
        const QByteArray strOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
        const std::string strImage = cache.path().toStdString() + "/card.img";
        QVERIFY(MakeSparseFile(strImage, 8u << 20));
        const std::string strJournal = JournalPathFor(strImage);
        {
            int nErr = 0;
            auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
            QVERIFY(pDev);
            std::string strError;
            auto pJournal = CJournal::Create(strJournal, GetJournalIdentity(strImage, *pDev), 0, strError);
            QVERIFY2(pJournal, strError.c_str());
            QCOMPARE(pJournal->Save(*pDev, 0, 65536).nErrno, 0);
            AlignedBuffer junk(65536);
            std::memset(junk.data(), 0xAB, junk.size());
            MarkJournalSectors(junk.data(), junk.size(), pJournal->Salt()); // as the run's writes are
            QVERIFY(pDev->Write(0, junk.data(), junk.size()).Complete(junk.size()));
        }
        {
            FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
            f.m_boxes.m_answers = {QMessageBox::Yes, QMessageBox::Ok};
            f.Start();
            QTRY_VERIFY_WITH_TIMEOUT(
                f.LogTexts().contains(QStringLiteral("Put back the data of 1 interrupted run(s).")), 30000);
            QVERIFY(!f.m_dlg.IsOperationInProgress());
            QVERIFY(f.m_boxes.m_texts.size() >= 2);
            QVERIFY2(f.m_boxes.m_texts[0].contains(QString::fromStdString(strImage)),
                     qPrintable(f.m_boxes.m_texts[0]));
            QVERIFY(f.m_boxes.m_texts[1].startsWith(QStringLiteral("The saved data is back on")));
        }
        qputenv("XDG_CACHE_HOME", strOldCache);
        std::ifstream in(strImage, std::ios::binary);
        QCOMPARE(in.get(), 0);
        QVERIFY(!QFile::exists(QString::fromStdString(strJournal)));
    }

    void noDriveAndUnopenableDrivesWarnWhy() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)", false, EACCES),
                   Drive("/dev/sdc", "X (/dev/sdc)", false, EACCES)});
        f.Start();
        const QStringList rows = f.LogTexts();
        QCOMPARE(rows.mid(0, 4), (QStringList{"Card test started.", "Test patterns loaded OK.",
                                              "Drives refreshed.", "0 removable drive(s) found."}));
        QCOMPARE(rows.size(), 5);
        QCOMPARE(f.LogIcon(4), 1);
        QVERIFY2(rows[4].contains("2 removable drive(s) cannot be opened") && rows[4].contains("root") &&
                     rows[4].contains("disk"),
                 qPrintable(rows[4]));
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QString());

        FIXTURE none({});
        none.Start();
        QCOMPARE(none.LogTexts(), (QStringList{"Card test started.", "Test patterns loaded OK.",
                                               "Drives refreshed.", "0 removable drive(s) found."}));
    }

    void namedDrivesComeFirstAndAreSelected() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
        f.m_named = {Drive("/img/card.img", "VORNIK DEMO (/img/card.img)"),
                     Drive("/dev/sdb", "CARD (/dev/sdb)")};
        f.m_dlg.m_cmbDrive.AddExplicitDrive("/dev/sdb");
        f.m_dlg.m_cmbDrive.AddExplicitDrive("/img/card.img");
        f.m_dlg.m_cmbDrive.AddExplicitDrive("/nowhere.img");
        f.Start();
        QCOMPARE(f.m_dlg.m_cmbDrive.count(), 2); // /dev/sdb is listed once
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/img/card.img"));
        // The image is listed but is no removable drive found.
        QCOMPARE(f.LogTexts()[3], QStringLiteral("1 removable drive(s) found."));
        QVERIFY(f.LogTexts().last().startsWith("Cannot use /nowhere.img"));

        // Opening another image (as "Open image..." and the demo card do) is no refresh: the
        // count of removable drives is not logged again, only what could not be used.
        f.m_named.push_back(Drive("/img/other.img", "OTHER (/img/other.img)"));
        const int nRows = int(f.LogTexts().size());
        f.m_dlg.OpenDrive("/img/other.img");
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/img/other.img"));
        const QStringList added = f.LogTexts().mid(nRows);
        QCOMPARE(added.size(), 1);
        QVERIFY(added[0].startsWith("Cannot use /nowhere.img"));
    }

    // The window starts on the first drive named on the command line; --demo adds the demo card
    // after the named ones, and only selects it when nothing is named.
    void firstNamedDriveIsSelectedWithTheDemoCard() {
        QTemporaryDir cache;
        const QByteArray strOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
        // A card of the demo card's size is taken as made already.
        const QString strDemo = DemoCardPath();
        QVERIFY(MakeSparseFile(strDemo.toStdString(), uint64_t(kDemoCardBytes)));
        const struct {
            QStringList named;
            bool bDemo;
            QStringList listed; // the first is selected
        } cases[] = {
            {{"/dev/loop1", "/dev/loop0"}, true, {"/dev/loop1", "/dev/loop0", strDemo}},
            {{}, true, {strDemo}},
            {{"/dev/loop1", "/dev/loop0"}, false, {"/dev/loop1", "/dev/loop0"}},
        };
        for (const auto& c : cases) {
            FIXTURE f({});
            f.m_named = {Drive("/dev/loop0", "LOOP (/dev/loop0)"), Drive("/dev/loop1", "LOOP (/dev/loop1)"),
                         Drive(strDemo.toStdString(), "VORNIK DEMO (" + strDemo.toStdString() + ")")};
            VORNIK_OPTIONS options;
            options.drives = c.named;
            options.bDemo = c.bDemo;
            options.bDemoWhenEmpty = false;
            theApp.SetUpMainDlg(f.m_dlg, options);
            QStringList listed;
            for (int i = 0; i < f.m_dlg.m_cmbDrive.count(); ++i)
                listed << QString::fromStdString(
                    DriveIdFromDisplayName(f.m_dlg.m_cmbDrive.itemText(i).toStdString()));
            QCOMPARE(listed, c.listed);
            QCOMPARE(f.m_dlg.GetSelectedDrive(), c.listed.front());
        }
        qputenv("XDG_CACHE_HOME", strOldCache);
    }

    // The About box names the version that `vornik --version` prints.
    void aboutShowsTheVersionTheProgramPrints() {
        std::string strOut;
        QCOMPARE(RunCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", VORNIK_GUI_PATH, "--version"},
                            &strOut),
                 0);
        QVERIFY2(strOut.rfind("Vornik ", 0) == 0, strOut.c_str());
        const QString strVersion = QString::fromStdString(strOut.substr(7)).trimmed();
        CAboutDlg dlg;
        QStringList texts;
        for (const QLabel* pLabel : dlg.findChildren<QLabel*>())
            if (!pLabel->text().isEmpty())
                texts << pLabel->text();
        QCOMPARE(texts, QStringList{"Vornik Version " + strVersion});
    }

    void selectedDriveIsTheTextInTheLastParentheses_data() {
        QTest::addColumn<QString>("strItem");
        QTest::addColumn<QString>("strDrive");
        QTest::newRow("label") << "CARD (/dev/sdb)"
                               << "/dev/sdb";
        QTest::newRow("kind") << "Removable Disk (/dev/mmcblk0)"
                              << "/dev/mmcblk0";
        QTest::newRow("label with parentheses") << "CAM (1) (/dev/sdf)"
                                                << "/dev/sdf";
        QTest::newRow("image path with parentheses") << "Removable Disk (/tmp/a (copy).img)"
                                                     << "/tmp/a (copy).img";
        QTest::newRow("no parentheses") << "/dev/sdg"
                                        << "/dev/sdg";
    }
    void selectedDriveIsTheTextInTheLastParentheses() {
        QFETCH(QString, strItem);
        QFETCH(QString, strDrive);
        CDriveComboBox cmb;
        cmb.SetEnumerator([&](const std::set<std::string>&) {
            return std::vector<DRIVE_INFO>{Drive("x", strItem.toStdString())};
        });
        QCOMPARE(cmb.FillDriveList(), 1);
        QCOMPARE(cmb.GetSelectedDrive(), QString()); // a fill selects nothing
        cmb.setCurrentIndex(0);
        QCOMPARE(cmb.GetSelectedDrive(), strDrive);
    }

    void busyRefusesTabChangeAndCloseUntilItEnds() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
        f.Start();
        QCOMPARE(f.m_dlg.SetOperationState(true), 0);
        QCOMPARE(theApp.m_bOperationInProgress, 1);
        QVERIFY(f.m_dlg.IsOperationInProgress());
        QVERIFY(!f.m_dlg.m_cmbDrive.isEnabled());
        QVERIFY(!f.m_dlg.m_btnRefresh.isEnabled());

        f.ClickTab(2);
        QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), 0);
        QCOMPARE(f.m_boxes.m_requests.size(), 1);
        QCOMPARE(f.m_boxes.m_requests[0].strText,
                 QStringLiteral("Operation in progress, please wait till finished."));
        QCOMPARE(f.m_boxes.m_requests[0].strCaption, QStringLiteral("Operation In Progress"));
        QCOMPARE(f.m_boxes.m_requests[0].eIcon, QMessageBox::Warning);
        QTest::keyClick(f.m_dlg.m_tabPages.tabBar(), Qt::Key_Right);
        QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), 0);

        f.m_boxes.m_requests.clear();
        f.m_dlg.reject();                          // Esc, close box
        QTest::keyClick(&f.m_dlg, Qt::Key_Return); // Enter
        QVERIFY(!f.m_dlg.close());
        QVERIFY(f.m_dlg.isVisible());
        QVERIFY(f.m_boxes.m_requests.size() >= 3);
        for (const auto& box : f.m_boxes.m_requests) {
            QCOMPARE(box.strText, QStringLiteral("Stop operation before close application!"));
            QCOMPARE(box.strCaption, QStringLiteral("WARNNING"));
        }

        f.m_boxes.m_requests.clear();
        f.m_dlg.SetOperationState(false);
        QCOMPARE(theApp.m_bOperationInProgress, 0);
        QVERIFY(f.m_dlg.m_cmbDrive.isEnabled());
        QVERIFY(f.m_dlg.m_btnRefresh.isEnabled());
        f.ClickTab(2);
        QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), 2);
        QVERIFY(f.m_boxes.m_requests.isEmpty());
        QVERIFY(f.m_dlg.close()); // the close box needs no question
        QVERIFY(!f.m_dlg.isVisible());
    }

    // Enter and Esc arrive from whatever field has the focus (a title, a cycle count): they close
    // the window only after a question, so a stray key loses no results.
    void enterAndEscAskBeforeClosing() {
        struct KEY_CASE {
            Qt::Key eKey;
            Qt::KeyboardModifiers modifiers;
        };
        for (const KEY_CASE& k : {KEY_CASE{Qt::Key_Return, {}}, KEY_CASE{Qt::Key_Enter, Qt::KeypadModifier},
                                  KEY_CASE{Qt::Key_Escape, {}}}) {
            FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
            f.Start();
            QLineEdit* pField = f.m_dlg.GetPageWindow(1)->findChild<QLineEdit*>();
            QVERIFY(pField);
            pField->setFocus();

            f.m_boxes.m_answers = {QMessageBox::No};
            QTest::keyClick(pField, k.eKey, k.modifiers);
            QVERIFY(f.m_dlg.isVisible());
            QCOMPARE(f.m_boxes.m_requests.size(), 1);
            QCOMPARE(f.m_boxes.m_requests[0].strText, QStringLiteral("Close Vornik?"));
            QVERIFY(f.m_boxes.m_requests[0].buttons & QMessageBox::No);

            f.m_boxes.m_answers = {QMessageBox::Yes};
            QTest::keyClick(pField, k.eKey, k.modifiers);
            QVERIFY(!f.m_dlg.isVisible());
        }
    }

    // A stop that waits longer than the page's stop wait gives the busy state up while the
    // worker still writes. Return on the focused Stop button (autoDefault) is such a stop; after
    // it neither Esc, Enter (sent or posted, as synthetic key events arrive) nor the close box
    // may end the window under the worker. Once the worker is done, the window closes again.
    void closeWaitsForAWorkerThatOutlivedItsStop() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        // Slow enough (a second per packet pass) that the run is still in its first pass when
        // the rig freezes.
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(16ull << 20).Slow(0, (16 << 11) - 1, 2000000));
        QVERIFY2(disk.Start(), disk.Error().c_str());
        const QString strNode = QString::fromStdString(disk.Node());
        FIXTURE f({Drive(disk.Node(), ("RIG (" + disk.Node() + ")"))});
        f.Start();
        f.ClickTab(1);
        // The pages' drive-changed reads are done before the rig freezes.
        QTRY_VERIFY(f.Page(0)->GetDriveChangedCount() == 1 && f.Page(4)->GetDriveChangedCount() == 1);
        auto* pSpeed = qobject_cast<CCardSpeedDlg*>(f.m_dlg.GetPageWindow(1));
        QVERIFY(pSpeed);
        QCOMPARE(f.m_dlg.GetSelectedDrive(), strNode);
        pSpeed->m_chkDirect.setChecked(true);
        pSpeed->OnForceDirectAccess();
        RunCommand({"udevadm", "settle", "--timeout=10"}); // no prober holds the new device
        pSpeed->OnStart();
        // A run that could not start (the disk held by a prober) has ended by now; freezing the rig
        // then would only hang the pages reading the disk again.
        QTest::qWait(300);
        QVERIFY2(pSpeed->IsWorkerRunning(), qPrintable(f.LogTexts().join("; ")));
        QVERIFY(disk.Freeze()); // the next transfer hangs, as on a card that stopped answering
        // Should a check fail, the hanging transfer must fail before the window (and the page that
        // waits for its worker) goes away.
        struct CThaw {
            CFaultDisk& disk;
            ~CThaw() { disk.Abort(); }
        } thaw{disk};

        pSpeed->m_btnStart.setFocus();
        QTest::keyClick(&pSpeed->m_btnStart, Qt::Key_Return);
        QCOMPARE(pSpeed->m_btnStart.text(), QStringLiteral("Stopping"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.m_dlg.IsOperationInProgress(), 10000);
        QVERIFY(pSpeed->IsWorkerRunning());

        f.m_boxes.m_requests.clear();
        f.m_boxes.m_answers = {QMessageBox::Yes}; // a "Close Vornik?" question would be answered Yes
        QLineEdit* pTitle = &pSpeed->m_editTitle;
        pTitle->setFocus();
        QTest::keyClick(pTitle, Qt::Key_Escape);
        QTest::keyClick(pTitle, Qt::Key_Return);
        QTest::keyClick(&f.m_dlg, Qt::Key_Return);
        for (Qt::Key eKey : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Enter}) {
            QCoreApplication::postEvent(pTitle, new QKeyEvent(QEvent::KeyPress, eKey, Qt::NoModifier));
            QCoreApplication::postEvent(pTitle, new QKeyEvent(QEvent::KeyRelease, eKey, Qt::NoModifier));
        }
        QCoreApplication::processEvents();
        QVERIFY(!f.m_dlg.close());
        f.m_dlg.reject();
        f.m_dlg.accept();
        QVERIFY(f.m_dlg.isVisible());
        QCOMPARE(f.m_boxes.m_requests.size(), 9);
        for (const auto& box : f.m_boxes.m_requests)
            QCOMPARE(box.strText, QStringLiteral("Stop operation before close application!"));
        // Nor does another page take the disk meanwhile.
        f.m_boxes.m_requests.clear();
        f.ClickTab(0);
        QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), 1);
        QCOMPARE(f.m_boxes.m_requests.size(), 1);
        QCOMPARE(f.m_boxes.m_requests[0].strText,
                 QStringLiteral("Operation in progress, please wait till finished."));

        QVERIFY(disk.Abort()); // the hanging transfer fails: the worker ends (thaw aborts again: no-op)
        QTRY_VERIFY_WITH_TIMEOUT(!pSpeed->IsWorkerRunning(), 30000);
        f.m_boxes.m_requests.clear();
        QVERIFY(f.m_dlg.close());
        QVERIFY(f.m_boxes.m_requests.isEmpty());
    }

    void refreshKeepsTheSelectedDriveWhileItIsThere() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        f.Start();
        f.m_dlg.m_cmbDrive.setCurrentIndex(1);
        f.m_dlg.OnRefresh();
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdc"));
        QCOMPARE(f.m_dlg.m_cmbDrive.itemData(1, Qt::ToolTipRole).toString(),
                 QStringLiteral("OTHER (/dev/sdc)"));

        f.m_drives.pop_back(); // pulled out: the first drive, never an empty selection
        f.m_dlg.OnRefresh();
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdb"));

        f.m_named.push_back(Drive("/tmp/card.img", "card.img (/tmp/card.img)"));
        f.m_dlg.OpenDrive(QStringLiteral("/tmp/card.img")); // an opened image is selected
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/tmp/card.img"));
    }

    void everyPageHearsOfDriveChangesAfterTheHandler() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        f.Start();
        auto counts = [&] {
            QList<int> n;
            for (int i = 0; i < 5; ++i)
                n << f.Page(i)->GetDriveChangedCount();
            return n;
        };
        QCOMPARE(counts(), (QList<int>{0, 0, 0, 0, 0})); // posted, not yet handled
        QCoreApplication::processEvents();
        QCOMPARE(counts(), (QList<int>{1, 1, 1, 1, 1}));
        QCOMPARE(f.Page(0)->GetPageShownCount(), 1);

        f.m_dlg.OnRefresh(); // same drives: still notifies
        QCoreApplication::processEvents();
        QCOMPARE(counts(), (QList<int>{2, 2, 2, 2, 2}));
        QCOMPARE(f.LogTexts().mid(4), (QStringList{"Drives refreshed.", "2 removable drive(s) found."}));

        f.m_dlg.m_cmbDrive.setCurrentIndex(1);
        emit f.m_dlg.m_cmbDrive.activated(1); // what a user's pick raises
        QCoreApplication::processEvents();
        QCOMPARE(counts(), (QList<int>{3, 3, 3, 3, 3}));
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdc"));
    }

    // A page that wrote the disk tells the window, and every page reads the disk again (the
    // Report page, the Diagnose usage) without another drive being picked.
    void aWrittenDiskIsReadAgainByEveryPage() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
        f.Start();
        QCoreApplication::processEvents();
        CPageBase* pSpeed = f.Page(1);
        const int nBefore = pSpeed->GetDriveChangedCount();
        pSpeed->Host()->NotifyDiskChanged();
        QCOMPARE(f.Page(3)->GetDriveChangedCount(), nBefore); // posted, after the caller returns
        QCoreApplication::processEvents();
        for (int i = 0; i < 5; ++i)
            QCOMPARE(f.Page(i)->GetDriveChangedCount(), nBefore + 1);
        QCOMPARE(f.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdb"));
    }

    void inspectPageHearsWhenShown() {
        FIXTURE f({});
        f.Start();
        QCoreApplication::processEvents();
        CPageBase* pInspect = f.Page(2);
        QCOMPARE(pInspect->GetPageShownCount(), 0);
        f.ClickTab(2);
        QCOMPARE(pInspect->GetPageShownCount(), 0); // posted
        QCoreApplication::processEvents();
        QCOMPARE(pInspect->GetPageShownCount(), 1);
        QVERIFY(pInspect->isVisible());
        f.ClickTab(3);
        f.ClickTab(2);
        QCoreApplication::processEvents();
        QCOMPARE(pInspect->GetPageShownCount(), 2);
        QCOMPARE(f.Page(0)->GetPageShownCount(), 1);
        // The pages fill the tab control's display area.
        QVERIFY(f.m_dlg.m_tabPages.geometry().contains(
            pInspect->geometry().translated(pInspect->parentWidget()->mapTo(&f.m_dlg, QPoint(0, 0)))));
    }

    // Tab walks the window as it reads: the drive row, the tabs, the page shown (its fields, then
    // its buttons; disabled ones and the cycle count's arrows are no stops), the log, and round.
    void tabVisitsTheWindowInReadingOrder() {
        FIXTURE f({Drive("/dev/sdb", "CARD (/dev/sdb)")});
        f.Start();
        QVERIFY(QTest::qWaitForWindowActive(&f.m_dlg));
        QCoreApplication::processEvents();
        auto* pDiag = qobject_cast<CCardDiagDialog*>(f.Page(0));
        auto* pInspect = qobject_cast<CInspectDialog*>(f.Page(2));
        QVERIFY(pDiag && pInspect);
        const QList<std::pair<QWidget*, QString>> head{{&f.m_dlg.m_cmbDrive, "drive list"},
                                                       {&f.m_dlg.m_btnRefresh, "Refresh"},
                                                       {&f.m_dlg.m_btnOpenImage, "Open image..."},
                                                       {f.m_dlg.m_pBtnAbout, "About"},
                                                       {f.m_dlg.m_tabPages.tabBar(), "tabs"}};
        const struct {
            int nPage;
            QList<std::pair<QWidget*, QString>> stops;
        } cases[] = {
            {0,
             {{pDiag->m_editCycles, "Test Cycle"},
              {pDiag->m_comboPattern, "Test Pattern"},
              {pDiag->m_btnOptions, "Options..."},
              {pDiag->m_chkKeepData, "Keep the data"},
              {pDiag->m_btnStart, "Start"},
              {pDiag->m_btnQuickTest, "Q-Test"},
              {pDiag->m_btnExit, "Exit"},
              {pDiag->m_btnHelp, "Help"},
              {pDiag->m_btnCapacity, "Capacity..."}}},
            // No medium: the position is disabled.
            {2,
             {{&pInspect->m_wndBufferSize, "Buffer"},
              {&pInspect->m_wndHex, "hex view"},
              {&pInspect->m_btnShowAscii, "Show ASCII"},
              {&pInspect->m_btnCommit, "Commit"},
              {&pInspect->m_btnReload, "Reload"}}},
        };
        for (const auto& c : cases) {
            f.ClickTab(c.nPage);
            QCoreApplication::processEvents();
            QStringList expected, visited;
            QHash<QWidget*, QString> names;
            for (const auto& [pWidget, strName] :
                 head + c.stops + QList<std::pair<QWidget*, QString>>{{&f.m_dlg.m_listLog, "log"}}) {
                expected << strName;
                names[pWidget] = strName;
            }
            f.m_dlg.m_cmbDrive.setFocus(Qt::TabFocusReason);
            for (int i = 0; i < expected.size(); ++i) {
                QWidget* pFocus = QApplication::focusWidget();
                visited << names.value(pFocus, pFocus ? QString::fromLatin1(pFocus->metaObject()->className())
                                                      : QStringLiteral("nothing"));
                QTest::keyClick(pFocus, Qt::Key_Tab);
            }
            QCOMPARE(visited, expected);
            QCOMPARE(QApplication::focusWidget(), &f.m_dlg.m_cmbDrive);
        }
    }

    // At the smallest size the window allows, every label and button of every page is as wide as
    // its text needs: a page may scroll, but nothing is cut off at its side.
    void smallestWindowCutsNoText() {
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 256ull << 20));
        FIXTURE f({});
        f.m_named = {Drive(strImage, "Removable Disk (" + strImage + ")")};
        f.m_dlg.m_cmbDrive.AddExplicitDrive(QString::fromStdString(strImage));
        f.Start();
        f.m_dlg.resize(f.m_dlg.minimumSizeHint());
        // With its title bar and a panel, it fits a screen 600 pixels high.
        QVERIFY2(f.m_dlg.height() <= 520, qPrintable(QString::number(f.m_dlg.height())));
        for (int i = 0; i < CVornikTabCtrl::kPageCount; ++i) {
            // A page's read on being shown (Inspect's) runs on its worker: the next tab opens once it is
            // done.
            QTRY_VERIFY(!f.m_dlg.m_tabPages.IsBusy());
            f.ClickTab(i);
            QCOMPARE(f.m_dlg.m_tabPages.currentIndex(), i);
            QCoreApplication::processEvents();
            QStringList cut;
            for (QWidget* pWidget : f.m_dlg.findChildren<QWidget*>()) {
                if (!pWidget->isVisible())
                    continue;
                QSize sizeNeeded;
                QString strText;
                if (auto* pLabel = qobject_cast<QLabel*>(pWidget); pLabel && !pLabel->wordWrap()) {
                    strText = pLabel->text();
                    sizeNeeded = pLabel->sizeHint();
                } else if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) {
                    strText = pButton->text();
                    sizeNeeded = pButton->sizeHint();
                }
                // Text needs its width, and the height of its lines (the style's frame around
                // a button's face may give way).
                const int nTextHeight = pWidget->fontMetrics().height() * int(strText.count('\n') + 1);
                if (!strText.isEmpty() && (pWidget->width() < sizeNeeded.width() ||
                                           pWidget->height() < std::min(sizeNeeded.height(), nTextHeight)))
                    cut << QStringLiteral("\"%1\" %2x%3 of %4x%5")
                               .arg(strText)
                               .arg(pWidget->width())
                               .arg(pWidget->height())
                               .arg(sizeNeeded.width())
                               .arg(sizeNeeded.height());
            }
            QVERIFY2(cut.isEmpty(), qPrintable(f.m_dlg.m_tabPages.tabText(i) + ": " + cut.join(", ")));
        }
    }

    // A drive's name too wide for the closed list gives up its label first: the id (the image's
    // path, the disk's node) is what tells drives apart, and its end always shows.
    void driveNameLosesItsLabelBeforeItsId() {
        const QFontMetrics fm(QApplication::font());
        const QString strName = QStringLiteral("Removable Disk (/home/user/cards/erased256.img)");
        const QString strId = QStringLiteral(" (/home/user/cards/erased256.img)");
        const struct {
            int nWidth;
            bool bWholeId; // else: the middle of the whole is cut, its end kept
        } cases[] = {
            {fm.horizontalAdvance(strName), true},
            {fm.horizontalAdvance(strId) + fm.horizontalAdvance(QStringLiteral("Remov\u2026")), true},
            {fm.horizontalAdvance(strId) / 2, false},
        };
        for (const auto& c : cases) {
            const QString strShown = ElideDriveName(fm, strName, c.nWidth);
            QVERIFY2(fm.horizontalAdvance(strShown) <= c.nWidth, qPrintable(strShown));
            if (c.bWholeId)
                QVERIFY2(strShown.endsWith(strId), qPrintable(strShown));
            else
                QVERIFY2(strShown.endsWith(QStringLiteral(".img)")) && strShown.contains(QChar(0x2026)),
                         qPrintable(strShown));
        }
        QCOMPARE(ElideDriveName(fm, strName, fm.horizontalAdvance(strName)), strName);
    }

    void logRowsAreAppendedAndScrolledIntoView() {
        FIXTURE f({});
        f.Start();
        for (int i = 0; i < 60; ++i)
            f.m_dlg.AddLogLine(QStringLiteral("row %1").arg(i), i % 3);
        QCoreApplication::processEvents();
        QTreeWidget& log = f.m_dlg.m_listLog;
        QCOMPARE(log.topLevelItemCount(), 64);
        QCOMPARE(log.topLevelItem(0)->text(1), QStringLiteral("Card test started."));
        QTreeWidgetItem* pLast = log.topLevelItem(63);
        QCOMPARE(pLast->text(1), QStringLiteral("row 59"));
        QCOMPARE(f.LogIcon(63), 59 % 3);
        QVERIFY(!pLast->icon(0).isNull());
        QVERIFY(log.viewport()->rect().intersects(log.visualItemRect(pLast)));
        QVERIFY(!log.viewport()->rect().intersects(log.visualItemRect(log.topLevelItem(0))));
        QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(pLast->text(0)).hasMatch());
    }

  private:
    QTemporaryDir m_dirConfig;
};

QTEST_MAIN(CVornikDlgTest)
#include "VornikDlgTest.moc"
