/*
 * Drives the report page through a fake host and checks the shown text, the clipboard and the idle
 * state. A drive change is posted, so the event loop handles it later and starts a gather on a
 * worker; the page is idle again once that has ended. The tests therefore pump events between a
 * post and its check. The host's m_strDrive decides which disk is reported on, and an empty one
 * gives the fixed text.
 */
#include "report/CTechReportDlg.h"
#include "report/TechReport.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

class CTechReportPageTest : public QObject {
    Q_OBJECT
  private slots:
    void noDriveSaysNothingToDisplayAndCopiesIt() {
        CFakeHost host;
        CTechReportDlg page(&host);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QCOMPARE(page.m_editReport.toPlainText(), QStringLiteral("Nothing to display."));
        QVERIFY(page.m_editReport.isReadOnly());
        // Other text goes in first, so the comparison below passes only if the button really
        // copies.
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        QTest::mouseClick(&page.m_btnCopyAll, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Nothing to display."));
        QVERIFY(host.m_log.isEmpty());
    }

    void loopDeviceReportIsTheFoundationsText() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        // 64 MiB plus 7 sectors is 67108864 + 3584 = 67112448 bytes, the total looked for below.
        QVERIFY(MakeSparseFile(strImage, 64ull * 1024 * 1024 + 7 * 512)); // a surplus beyond whole cylinders
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        // Declared after host, so the page is destroyed first and its host pointer stays valid
        // throughout.
        CTechReportDlg page(&host);
        page.show();
        page.PostDriveChanged();
        QCOMPARE(page.GetReportText(), QString()); // posted: built after the current handler
        QCoreApplication::processEvents();
        QVERIFY(!page.IsIdle()); // gathered on the worker
        QTRY_VERIFY(page.IsIdle());

        const QString strExpected =
            QString::fromStdString(BuildTechReport(GatherTechReportInput(loop.Node())));
        QVERIFY(strExpected.contains(QStringLiteral("Total Size:67112448 bytes total")));
        QCOMPARE(page.GetReportText(), strExpected);
        QString strShown = strExpected;
        // The edit control gives its lines back with a bare \n, while the report text and the
        // clipboard copy keep \r\n.
        strShown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(page.m_editReport.toPlainText(), strShown);

        QTest::mouseClick(&page.m_btnCopyAll, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), strExpected);

        // Showing the page again does not rebuild; a drive change does.
        host.m_strDrive.clear();
        page.hide();
        page.show();
        page.PostPageShown();
        QCoreApplication::processEvents();
        // The host's drive is already empty here, so a rebuild on showing would have replaced the
        // loop device's text.
        QCOMPARE(page.GetReportText(), strExpected);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QCOMPARE(page.GetReportText(), QStringLiteral("Nothing to display."));

        // A drive change during a gather: the report is the one of the drive selected last,
        // and the wait cursor is gone.
        host.m_strDrive = QString::fromStdString(loop.Node());
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QVERIFY(!page.IsIdle());
        host.m_strDrive.clear();
        page.PostDriveChanged();
        QTRY_VERIFY(page.IsIdle() && !page.IsGathering());
        // Leaves time for a late result of the overtaken gather to arrive; it must not replace the
        // newer text.
        QTest::qWait(50);
        QVERIFY(page.IsIdle());
        QCOMPARE(page.GetReportText(), QStringLiteral("Nothing to display."));
        QVERIFY(!QApplication::overrideCursor());
    }
};

// Creates the QApplication that widgets and the clipboard need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(CTechReportPageTest)
#include "TechReportPageTest.moc"
