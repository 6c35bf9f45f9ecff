// The live drive list: loop devices attached and detached while the window is open reach the
// drive selector through the drive watcher, without Refresh; a card pulled during a run ends
// that run as a card that stopped responding, and leaves the list once the run has let it go.
#include "app/CVornikDlg.h"
#include "device/DriveEnum.h"
#include "diagnose/CCardDiagDialog.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

// The loop devices whose backing file lies under strFolder (or is strFile), as the drive list
// would offer removable disks: the list itself is read again only when an event says so. The
// nodes in skip (a run holds them) are left out unread, as the real list leaves them: a refill
// during a run would otherwise wait on the slowed rig behind the run's own transfers.
std::vector<DRIVE_INFO> LoopDrivesBackedBy(const std::string& strPrefix, const std::set<std::string>& skip) {
    std::vector<DRIVE_INFO> drives;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind("loop", 0) != 0 || skip.count("/dev/" + strName))
            continue;
        std::ifstream f(entry.path() / "loop" / "backing_file");
        std::string strBacking;
        if (!std::getline(f, strBacking) || strBacking.rfind(strPrefix, 0) != 0)
            continue;
        DRIVE_INFO d;
        if (DescribeDrive("/dev/" + strName, d))
            drives.push_back(d);
    }
    return drives;
}

QStringList Items(const CVornikDlg& dlg) {
    QStringList items;
    for (int i = 0; i < dlg.m_cmbDrive.count(); ++i)
        items << QString::fromStdString(DriveIdFromDisplayName(dlg.m_cmbDrive.itemText(i).toStdString()));
    return items;
}

QStringList Log(const CVornikDlg& dlg) {
    QStringList rows;
    for (int i = 0; i < dlg.m_listLog.topLevelItemCount(); ++i)
        rows << dlg.m_listLog.topLevelItem(i)->text(1);
    return rows;
}

} // namespace

class CLiveDriveListTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QVERIFY(m_dirConfig.isValid());
        qputenv("XDG_CONFIG_HOME", m_dirConfig.path().toUtf8());
        qputenv("XDG_CACHE_HOME", m_dirConfig.path().toUtf8());
    }

    // Within 2 s, with the selection left on the card the user picked.
    void loopDevicesComeAndGoWithoutRefresh() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        QVERIFY(MakeSparseFile(dir.File("a.img"), 8ull << 20));
        QVERIFY(MakeSparseFile(dir.File("b.img"), 8ull << 20));
        CLoopDevice a;
        QVERIFY2(a.Attach(dir.File("a.img")), a.Error().c_str());
        CBoxAnswerer boxes;
        CVornikDlg dlg;
        const std::string strPrefix = dir.Path() + "/";
        dlg.m_cmbDrive.SetEnumerator(
            [strPrefix](const std::set<std::string>& skip) { return LoopDrivesBackedBy(strPrefix, skip); });
        dlg.show();
        dlg.InitDialog();
        QVERIFY2(!dlg.LiveSourceName().isEmpty(), qPrintable(Log(dlg).join('\n')));
        const QString strA = QString::fromStdString(a.Node());
        QCOMPARE(Items(dlg), QStringList{strA});
        QCOMPARE(dlg.GetSelectedDrive(), strA);

        // The list follows an event within a quarter of a second or so; the waits below are
        // bounds for a loaded or sanitized build, not a measure of it.
        CLoopDevice b;
        QVERIFY2(b.Attach(dir.File("b.img")), b.Error().c_str());
        const QString strB = QString::fromStdString(b.Node());
        QTRY_VERIFY2_WITH_TIMEOUT(Items(dlg).contains(strB), qPrintable(Items(dlg).join(' ')), 10000);
        QCOMPARE(dlg.GetSelectedDrive(), strA);
        QVERIFY2(Log(dlg).filter(QStringLiteral("Drive added: ")).join('\n').contains(strB),
                 qPrintable(Log(dlg).join('\n')));

        // The selected card goes: the list falls back to what is left, and says so.
        a.Detach();
        QTRY_VERIFY2_WITH_TIMEOUT(!Items(dlg).contains(strA), qPrintable(Items(dlg).join(' ')), 10000);
        QCOMPARE(dlg.GetSelectedDrive(), strB);
        QVERIFY2(Log(dlg).filter(QStringLiteral("Drive removed: ")).join('\n').contains(strA),
                 qPrintable(Log(dlg).join('\n')));
        b.Detach();
        QTRY_VERIFY2_WITH_TIMEOUT(Items(dlg).isEmpty(), qPrintable(Items(dlg).join(' ')), 10000);
        QVERIFY(dlg.GetSelectedDrive().isEmpty());
    }

    // The card drops off the bus (every transfer fails) and its node goes away: the run ends at
    // once as a card that stopped responding, and the list drops it when the run is over.
    void cardPulledDuringARunEndsItAsStoppedResponding() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        // Slow enough that the Q-Test is still writing when the card is pulled.
        CFaultDisk disk(FAULTDISK_CONFIG().ImageBytes(16ull << 20).Slow(0, (16 << 11) - 1, 400000));
        QVERIFY2(disk.Start(), disk.Error().c_str());
        const QString strNode = QString::fromStdString(disk.Node());
        CBoxAnswerer boxes;
        CVornikDlg dlg;
        QStringList logAtBox;
        boxes.m_fnDuring = [&] { logAtBox = Log(dlg); };
        const std::string strServed = disk.ServedPath();
        dlg.m_cmbDrive.SetEnumerator(
            [strServed](const std::set<std::string>& skip) { return LoopDrivesBackedBy(strServed, skip); });
        dlg.show();
        dlg.InitDialog();
        QCOMPARE(dlg.GetSelectedDrive(), strNode);
        RunCommand({"udevadm", "settle", "--timeout=10"}); // no prober holds the new device
        // The window drops a pulled card's pages once its run has let the card go.
        QPointer<CCardDiagDialog> pPage = qobject_cast<CCardDiagDialog*>(dlg.GetPageWindow(0));
        QVERIFY(pPage);
        pPage->OnQuickTest();
        QTRY_VERIFY_WITH_TIMEOUT(pPage->RunState() == EDiagRunState::Running, 5000);
        QTest::qWait(300);
        QVERIFY2(dlg.IsOperationInProgress(), qPrintable(Log(dlg).join('\n')));

        QVERIFY(disk.Vanish());
        // The node is released once the run closes it, as a pulled reader's is.
        QVERIFY(disk.DetachNode());
        QTRY_VERIFY2_WITH_TIMEOUT(!pPage || pPage->RunState() == EDiagRunState::Idle,
                                  qPrintable(Log(dlg).join('\n')), 5000);
        QVERIFY2(boxes.m_texts.filter(QStringLiteral("stopped responding")).size() == 1,
                 qPrintable(boxes.m_texts.join('\n')));
        // The card's log as the run's closing words showed over it: once the run lets the node go,
        // the card leaves the list and the window may show another card's log.
        QVERIFY2(!logAtBox.filter(QStringLiteral("stopped responding")).isEmpty(),
                 qPrintable(logAtBox.join('\n')));
        QVERIFY2(logAtBox.filter(QStringLiteral("aborted by user")).isEmpty(),
                 qPrintable(logAtBox.join('\n')));
        QTRY_VERIFY2_WITH_TIMEOUT(!Items(dlg).contains(strNode), qPrintable(Items(dlg).join(' ')), 10000);
    }

  private:
    QTemporaryDir m_dirConfig;
};

QTEST_MAIN(CLiveDriveListTest)
#include "LiveDriveListTest.moc"
