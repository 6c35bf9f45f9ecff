#include "app/CCardPages.h"
#include "app/CVornikApp.h"
#include "app/CVornikDlg.h"
#include "app/CardMark.h"
#include "capacity/Verdict.h"
#include "diagnose/CCardDiagDialog.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/QtPageTest.h"
#include "ui/CPageBase.h"

#include <QApplication>
#include <QDialog>
#include <QTabBar>
#include <QTemporaryDir>
#include <QtTest>

namespace {

DRIVE_INFO Drive(const std::string& strId, const std::string& strName) {
    DRIVE_INFO d;
    d.strId = strId;
    d.strDisplayName = strName;
    d.bAccessible = true;
    return d;
}

QStringList LogTexts(const QList<LOG_ROW>& rows) {
    QStringList texts;
    for (const LOG_ROW& row : rows)
        texts << row.strText;
    return texts;
}

QStringList ShownLog(const CVornikDlg& dlg) {
    QStringList rows;
    for (int i = 0; i < dlg.m_listLog.topLevelItemCount(); ++i)
        rows << dlg.m_listLog.topLevelItem(i)->text(1);
    return rows;
}

// The window over a drive list the test changes; boxes are recorded and answered OK or Yes.
struct STATION {
    explicit STATION(std::vector<DRIVE_INFO> drives) : m_drives(std::move(drives)) {
        m_dlg.m_cmbDrive.SetEnumerator([this](const std::set<std::string>&) { return m_drives; });
        m_dlg.show();
        m_dlg.InitDialog();
        QCoreApplication::processEvents();
    }
    ~STATION() {
        // Whatever a failed check left running ends before the window goes.
        for (CCardPages* pCard : m_held)
            pCard->SetOperationState(false);
    }
    void Pick(int nIndex) {
        m_dlg.m_cmbDrive.setCurrentIndex(nIndex);
        emit m_dlg.m_cmbDrive.activated(nIndex); // what a user's pick raises
        QCoreApplication::processEvents();
    }
    // The pages shown start an operation, as a page does when its run begins.
    CCardPages* Hold() {
        CCardPages* pCard = m_dlg.ShownCard();
        pCard->SetOperationState(true);
        m_held << pCard;
        return pCard;
    }
    void Release(CCardPages* pCard) {
        pCard->SetOperationState(false);
        m_held.removeAll(pCard);
    }
    QStringList Items() const {
        QStringList items;
        for (int i = 0; i < m_dlg.m_cmbDrive.count(); ++i)
            items << m_dlg.m_cmbDrive.itemText(i);
        return items;
    }

    std::vector<DRIVE_INFO> m_drives;
    CBoxAnswerer m_boxes;
    CVornikDlg m_dlg;
    QList<CCardPages*> m_held;
};

} // namespace

class CCardStationTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + "/config").toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (m_dir.path() + "/cache").toLocal8Bit());
    }

    // What a run's verdict marks the card with: only what the run established.
    void verdictMarksTheCard_data() {
        QTest::addColumn<int>("eCase");
        QTest::addColumn<int>("eMark");
        QTest::addRow("clean, capacity checked") << 0 << int(ECardMark::Genuine);
        QTest::addRow("clean, capacity not checked") << 1 << int(ECardMark::None);
        QTest::addRow("stopped before the end, nothing found") << 2 << int(ECardMark::None);
        QTest::addRow("nothing tested") << 3 << int(ECardMark::None);
        QTest::addRow("bad sectors") << 4 << int(ECardMark::Faulty);
        QTest::addRow("fake capacity and bad sectors") << 5 << int(ECardMark::Fake);
        QTest::addRow("vanished") << 6 << int(ECardMark::Faulty);
        QTest::addRow("clean, but the data could not be put back") << 7 << int(ECardMark::Faulty);
    }
    void verdictMarksTheCard() {
        QFETCH(int, eCase);
        QFETCH(int, eMark);
        VERDICT v;
        v.nClaimedBytes = 64 << 20;
        v.bCapacityChecked = eCase != 1;
        v.bIncomplete = eCase == 2;
        v.bNothingTested = eCase == 3;
        if (eCase == 4 || eCase == 5)
            v.AddBadSectors(100, 8, BAD_RANGE::Unreadable);
        if (eCase == 5) {
            v.eFake = EFakeKind::Wraparound;
            v.nRealBytes = 16 << 20;
        }
        v.bVanished = eCase == 6;
        v.bPutBackFailed = eCase == 7;
        QCOMPARE(int(MarkOfVerdict(v)), eMark);
    }

    // The mark shows on the card's entry, and in the tab strip while another card is shown; a run
    // going on says "running" instead, and its end brings the last verdict back.
    void markShowsOnTheEntryAndInTheTabStrip() {
        STATION s({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        CCardPages* pFirst = s.Hold();
        s.Release(pFirst);
        s.Pick(1);
        auto Strip = [&] { return s.m_dlg.m_lblCards.text(); };
        for (EFakeKind eFake : {EFakeKind::Wraparound, EFakeKind::None}) {
            VERDICT v;
            v.eFake = eFake;
            v.bCapacityChecked = true;
            pFirst->ReportVerdict(v);
            const QString strMark =
                eFake == EFakeKind::None ? QStringLiteral("genuine") : QStringLiteral("fake");
            QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), strMark);
            QVERIFY2(Strip().contains(QStringLiteral("sdb: ")) && Strip().contains(strMark),
                     qPrintable(Strip()));
        }
        CCardPages* pSecond = s.Hold();
        QCOMPARE(pSecond->GetSelectedDrive(), QStringLiteral("/dev/sdc"));
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(1), QStringLiteral("running"));
        QVERIFY2(!Strip().contains(QStringLiteral("sdc")),
                 qPrintable(Strip())); // shown: the selector says it
        s.Release(pSecond);
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(1), QString());

        pFirst->SetOperationState(true);
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QStringLiteral("running"));
        QVERIFY2(Strip().contains(QStringLiteral("running")), qPrintable(Strip()));
        VERDICT vNothing;
        vNothing.bIncomplete = true;
        pFirst->ReportVerdict(vNothing); // a stopped run with nothing found
        pFirst->SetOperationState(false);
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QString());
        QCOMPARE(Strip(), QString());
    }

    // A card whose pages run keeps them; the selector moves on, and the other card gets pages of
    // its own. The window still refuses to close while the first runs, and the card that went
    // stays listed until its run has ended.
    void aRunningCardKeepsItsPagesWhileAnotherIsPicked() {
        STATION s({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        QCOMPARE(s.m_dlg.GetCardSetCount(), 1);
        auto* pPagesB = qobject_cast<CPageBase*>(s.m_dlg.GetPageWindow(0));
        s.Pick(1); // pages that ran nothing follow the selector, as for one card
        QCOMPARE(s.m_dlg.GetCardSetCount(), 1);
        QCOMPARE(s.m_dlg.GetPageWindow(0), pPagesB);
        QCOMPARE(pPagesB->Host()->GetSelectedDrive(), QStringLiteral("/dev/sdc"));
        s.Pick(0);

        CCardPages* pCard = s.Hold();
        QWidget* pPageA = s.m_dlg.GetPageWindow(0);
        QVERIFY(s.m_dlg.m_cmbDrive.isEnabled());
        QVERIFY(s.m_dlg.m_btnRefresh.isEnabled());
        s.Pick(1);
        QCOMPARE(s.m_dlg.GetCardSetCount(), 2);
        QVERIFY(s.m_dlg.GetPageWindow(0) != pPageA);
        QCOMPARE(qobject_cast<CPageBase*>(pPageA)->Host()->GetSelectedDrive(), QStringLiteral("/dev/sdb"));
        auto* pPageB = qobject_cast<CPageBase*>(s.m_dlg.GetPageWindow(0));
        QCOMPARE(pPageB->Host()->GetSelectedDrive(), QStringLiteral("/dev/sdc"));
        QTRY_COMPARE(pPageB->GetDriveChangedCount(), 1);
        QVERIFY(!pPageB->Host()->IsOperationInProgress());
        QVERIFY(s.m_dlg.IsOperationInProgress());
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QStringLiteral("running"));
        QVERIFY2(s.m_dlg.m_lblCards.text().contains(QStringLiteral("sdb: ")),
                 qPrintable(s.m_dlg.m_lblCards.text()));
        QVERIFY(s.m_dlg.m_lblCards.text().contains(QStringLiteral("running")));

        // The other card's tabs are free; closing is not, while any card runs.
        QTabBar* pBar = s.m_dlg.m_tabPages.tabBar();
        QTest::mouseClick(pBar, Qt::LeftButton, {}, pBar->tabRect(2).center());
        QCOMPARE(s.m_dlg.m_tabPages.currentIndex(), 2);
        QVERIFY(s.m_boxes.m_texts.isEmpty());
        QVERIFY(!s.m_dlg.close());
        QCOMPARE(s.m_boxes.m_texts, QStringList{QStringLiteral("Stop operation before close application!")});

        // A box from the pages not on show says which card it is about.
        s.m_boxes.m_texts.clear();
        ShowMessageBox(pPageA, QStringLiteral("Test finished."), QStringLiteral("Vornik"),
                       QMessageBox::NoIcon);
        ShowMessageBox(pPageB, QStringLiteral("Test finished."), QStringLiteral("Vornik"),
                       QMessageBox::NoIcon);
        QCOMPARE(s.m_boxes.m_texts, (QStringList{QStringLiteral("CARD (/dev/sdb):\n\nTest finished."),
                                                 QStringLiteral("Test finished.")}));

        // Back on the running card: its pages, on the tab they had, without reading the disk again.
        const int nReads = qobject_cast<CPageBase*>(pPageA)->GetDriveChangedCount();
        s.Pick(0);
        QCOMPARE(s.m_dlg.GetPageWindow(0), pPageA);
        QCOMPARE(s.m_dlg.m_tabPages.currentIndex(), 0);
        QCOMPARE(qobject_cast<CPageBase*>(pPageA)->GetDriveChangedCount(), nReads);
        s.Pick(1);
        QCOMPARE(s.m_dlg.m_tabPages.currentIndex(), 2);

        // The running card is pulled: it stays listed (and selectable) while its run lasts.
        s.m_drives.erase(s.m_drives.begin());
        s.m_dlg.OnRefresh();
        QCOMPARE(s.Items(), (QStringList{"OTHER (/dev/sdc)", "CARD (/dev/sdb)"}));
        QCOMPARE(s.m_dlg.GetCardSetCount(), 2);
        s.Release(pCard);
        QTRY_COMPARE(s.Items(), QStringList{"OTHER (/dev/sdc)"});
        QVERIFY2(ShownLog(s.m_dlg).contains(QStringLiteral("Drive removed: CARD (/dev/sdb).")),
                 qPrintable(ShownLog(s.m_dlg).join('\n')));
        QCOMPARE(s.m_dlg.GetCardSetCount(), 1);
        QVERIFY(!s.m_dlg.IsOperationInProgress());
        QVERIFY(s.m_dlg.close());
    }

    // The pages of a card that went are let go, but not under an open box: a run's closing box
    // may be up over one of them, with the page's code waiting below it.
    void aGoneCardsPagesWaitForOpenBoxes() {
        STATION s({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        s.Release(s.Hold());
        s.Pick(1);
        QCOMPARE(s.m_dlg.GetCardSetCount(), 2);
        QDialog box(&s.m_dlg);
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        QVERIFY(QApplication::activeModalWidget());
        s.m_drives.erase(s.m_drives.begin());
        s.m_dlg.OnRefresh();
        QCOMPARE(s.Items(), QStringList{"OTHER (/dev/sdc)"});
        QTest::qWait(400);
        QCOMPARE(s.m_dlg.GetCardSetCount(), 2);
        box.hide();
        QTRY_COMPARE(s.m_dlg.GetCardSetCount(), 1);
        QCOMPARE(s.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdc"));
    }

    // A card's verdict is about the medium in it: another medium under the same node loses the
    // mark. Another name alone (a test that erased the card takes its label) keeps it; the pages
    // read the card again either way.
    void aNewMediumLosesTheMark() {
        STATION s({Drive("/dev/sdb", "CARD (/dev/sdb)"), Drive("/dev/sdc", "OTHER (/dev/sdc)")});
        QMap<QString, QString> media{{"/dev/sdb", "7"}, {"/dev/sdc", "8"}};
        s.m_dlg.m_fnMediumOf = [&media](const QString& strId) { return media.value(strId); };
        CCardPages* pCard = s.Hold();
        VERDICT v;
        v.eFake = EFakeKind::Limbo;
        pCard->ReportVerdict(v);
        s.Release(pCard);
        s.Pick(1);
        auto* pPageA = qobject_cast<CPageBase*>(pCard->m_pSet->pPages[0]);
        QCOMPARE(s.m_dlg.GetCardSetCount(), 2);
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QStringLiteral("fake"));

        int nReads = pPageA->GetDriveChangedCount();
        s.m_drives[0] = Drive("/dev/sdb", "Removable Disk (/dev/sdb)");
        s.m_dlg.OnDrivesChanged();
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QStringLiteral("fake"));
        QTRY_COMPARE(pPageA->GetDriveChangedCount(), nReads + 1);

        nReads = pPageA->GetDriveChangedCount();
        media["/dev/sdb"] = "9";
        s.m_drives[0] = Drive("/dev/sdb", "NEW CARD (/dev/sdb)");
        s.m_dlg.OnDrivesChanged();
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QString());
        QCOMPARE(s.m_dlg.m_lblCards.text(), QString());
        QTRY_COMPARE(pPageA->GetDriveChangedCount(), nReads + 1);
        QCOMPARE(s.m_dlg.GetSelectedDrive(), QStringLiteral("/dev/sdc"));
    }

    // Two rig cards, one fake and one sound: a surface test starts on the first, the window
    // moves to the second and starts one there, and both run at once. Each ends with its own
    // verdict in its own log and mark; the first card's pages come back with their result.
    void twoCardsRunAtOnceAndKeepTheirOwnResults() {
        VORNIK_QREQUIRE(FuseUnavailableReason());
        constexpr uint64_t M = 1 << 20;
        CFaultDisk diskA(FAULTDISK_CONFIG().ImageBytes(16 * M).ClaimedBytes(64 * M));
        QVERIFY2(diskA.Start(), diskA.Error().c_str());
        CFaultDisk diskB(FAULTDISK_CONFIG().ImageBytes(32 * M));
        QVERIFY2(diskB.Start(), diskB.Error().c_str());
        const std::string strNameA = "RIG A (" + diskA.Node() + ")";
        STATION s({Drive(diskA.Node(), strNameA), Drive(diskB.Node(), "RIG B (" + diskB.Node() + ")")});
        const QString strFake = QStringLiteral("The card holds only 16.0 MiB of the 64.0 MiB it claims");
        const QString strSound = QStringLiteral("No errors: the card holds the 32.0 MiB it claims.");

        auto* pPageA = qobject_cast<CCardDiagDialog*>(s.m_dlg.GetPageWindow(0));
        QVERIFY(pPageA);
        pPageA->OnStart();
        // Held at its first block until the second card runs too, however fast the card is.
        pPageA->OnPause();
        QTRY_VERIFY2_WITH_TIMEOUT(pPageA->RunState() == EDiagRunState::Running,
                                  qPrintable(ShownLog(s.m_dlg).join('\n')), 10000);

        s.Pick(1);
        auto* pPageB = qobject_cast<CCardDiagDialog*>(s.m_dlg.GetPageWindow(0));
        QVERIFY(pPageB && pPageB != pPageA);
        QCOMPARE(s.m_dlg.GetCardMark(QString::fromStdString(diskA.Node())), ECardMark::Running);
        pPageB->OnStart();
        QTRY_VERIFY2_WITH_TIMEOUT(pPageB->RunState() == EDiagRunState::Running,
                                  qPrintable(ShownLog(s.m_dlg).join('\n')), 10000);
        QVERIFY(pPageA->RunState() == EDiagRunState::Running);
        pPageA->OnPause(); // on again, while the second card's test runs
        QVERIFY(!s.m_dlg.close());

        QTRY_VERIFY2_WITH_TIMEOUT(pPageA->RunState() == EDiagRunState::Idle &&
                                      pPageB->RunState() == EDiagRunState::Idle,
                                  qPrintable(ShownLog(s.m_dlg).join('\n')), 60000);
        const QStringList logA = LogTexts(static_cast<CCardPages*>(pPageA->Host())->m_log);
        const QStringList logB = ShownLog(s.m_dlg);
        QVERIFY2(logA.join('\n').contains(strFake), qPrintable(logA.join('\n')));
        QVERIFY2(!logA.join('\n').contains(strSound), qPrintable(logA.join('\n')));
        QVERIFY2(logB.join('\n').contains(strSound), qPrintable(logB.join('\n')));
        QVERIFY2(!logB.join('\n').contains(strFake), qPrintable(logB.join('\n')));
        // The first card's closing box came while the second was shown, and said whose it was.
        const QStringList boxesA = s.m_boxes.m_texts.filter(strFake);
        QVERIFY(!boxesA.isEmpty());
        QVERIFY2(boxesA.last().startsWith(QString::fromStdString(strNameA) + ":\n\n"),
                 qPrintable(boxesA.last()));
        QVERIFY2(!s.m_boxes.m_texts.filter(strSound).last().startsWith(QStringLiteral("RIG")),
                 qPrintable(s.m_boxes.m_texts.join('\n')));

        QCOMPARE(s.m_dlg.GetCardMark(QString::fromStdString(diskA.Node())), ECardMark::Fake);
        QCOMPARE(s.m_dlg.GetCardMark(QString::fromStdString(diskB.Node())), ECardMark::Genuine);
        QCOMPARE(s.m_dlg.m_cmbDrive.GetItemMark(0), QStringLiteral("fake"));
        QVERIFY2(s.m_dlg.m_lblCards.text().contains(QStringLiteral("fake")),
                 qPrintable(s.m_dlg.m_lblCards.text()));

        s.Pick(0);
        QCOMPARE(s.m_dlg.GetPageWindow(0), pPageA);
        QVERIFY2(ShownLog(s.m_dlg).join('\n').contains(strFake), qPrintable(ShownLog(s.m_dlg).join('\n')));
        QVERIFY(s.m_dlg.m_lblCards.text().contains(QStringLiteral("genuine")));
        QVERIFY(s.m_dlg.close());
    }

  private:
    QTemporaryDir m_dir;
};

QTEST_MAIN(CCardStationTest)
#include "CardStationTest.moc"
