#include "app/CDriveComboBox.h"
#include "app/CVornikDlg.h"
#include "speed/CCardSpeedDlg.h"
#include "speed/SpeedTest.h"
#include "tests/speed/SpeedResultSample.h"
#include "tests/support/QtPageTest.h"

#include <QAbstractButton>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// Every text on the page that is not shown whole: a label narrower or lower than its text needs,
// a button narrower than its text, or a widget outside the visible part of the page.
QStringList ClippedTexts(QWidget& page) {
    QStringList out;
    const QRect rcPage = page.rect();
    for (QWidget* p : page.findChildren<QWidget*>()) {
        if (!p->isVisibleTo(&page))
            continue;
        QString strText;
        bool bClipped = false;
        if (auto* pLabel = qobject_cast<QLabel*>(p)) {
            strText = pLabel->text();
            if (strText.isEmpty())
                continue;
            bClipped = pLabel->wordWrap() ? pLabel->height() < pLabel->heightForWidth(pLabel->width())
                                          : pLabel->width() < pLabel->sizeHint().width();
            // Inside a scroll area the text must show without scrolling.
            for (QWidget* q = p->parentWidget(); q && q != &page; q = q->parentWidget())
                if (auto* pScroll = qobject_cast<QScrollArea*>(q))
                    bClipped = bClipped || pScroll->verticalScrollBar()->maximum() > 0 ||
                               pScroll->horizontalScrollBar()->maximum() > 0;
        } else if (auto* pButton = qobject_cast<QAbstractButton*>(p)) {
            strText = pButton->text();
            bClipped = pButton->width() < pButton->sizeHint().width();
        } else {
            continue;
        }
        const QRect rc(p->mapTo(&page, QPoint(0, 0)), p->size());
        if (bClipped || !rcPage.contains(rc))
            out << QStringLiteral("%1 (%2x%3)").arg(strText.left(60)).arg(p->width()).arg(p->height());
    }
    return out;
}

// The texts the range chart draws, as its scene holds them after the page was painted.
QStringList RangeChartTexts(CRangeChart& chart) {
    QStringList out;
    for (QGraphicsItem* pItem : chart.scene()->items()) {
        if (!pItem->isVisible())
            continue;
        if (auto* pText = dynamic_cast<QGraphicsTextItem*>(pItem))
            out << pText->toPlainText();
        else if (auto* pSimple = dynamic_cast<QGraphicsSimpleTextItem*>(pItem))
            out << pSimple->text();
    }
    out.removeAll(QString());
    return out;
}

} // namespace

class SpeedWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QVERIFY(m_dirConfig.isValid());
        qputenv("XDG_CONFIG_HOME", m_dirConfig.path().toLocal8Bit());
        qputenv("XDG_CACHE_HOME", m_dirConfig.path().toLocal8Bit());
    }

    // At the window's default size and at the smallest it allows, a full result with a class
    // estimate leaves the window's size and its minimum as they were, shows every text on the
    // Speed page whole, every class row included, and keeps the range chart's labels legible;
    // so does the page before its first run.
    void ResultFitsTheWindowAtEverySize() {
        QSize minimum;
        for (int nPass = 0; nPass < 2; ++nPass) {
            CBoxAnswerer boxes({QMessageBox::Ok});
            CVornikDlg dlg;
            // A drive that is not there: the page knows no medium size until the result brings one.
            dlg.m_cmbDrive.SetEnumerator([](const std::set<std::string>&) {
                DRIVE_INFO d;
                d.strId = "/dev/vornik-no-such-disk";
                d.strDisplayName = "CARD (/dev/vornik-no-such-disk)";
                d.bAccessible = true;
                return std::vector<DRIVE_INFO>{d};
            });
            const QSize defaultSize = dlg.size();
            dlg.show();
            dlg.InitDialog();
            dlg.m_tabPages.setCurrentIndex(1);
            auto* pPage = qobject_cast<CCardSpeedDlg*>(dlg.GetPageWindow(1));
            QVERIFY(pPage);
            QCoreApplication::processEvents();
            QCOMPARE(dlg.size(), defaultSize); // the pages fit the window's default size
            if (nPass == 0) {
                minimum = dlg.minimumSizeHint();
                QVERIFY2(minimum.width() <= defaultSize.width() && minimum.height() <= defaultSize.height(),
                         qPrintable(QStringLiteral("%1x%2").arg(minimum.width()).arg(minimum.height())));
            } else {
                dlg.resize(minimum);
            }
            const QSize size = dlg.size();
            const QString strSize = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QCoreApplication::processEvents();
            const QSize pageMinimum = pPage->minimumSizeHint();
            const QImage idle = dlg.grab().toImage();
            const QStringList clippedIdle = ClippedTexts(*pPage);
            QVERIFY2(clippedIdle.isEmpty(), qPrintable(strSize + " before a run: " + clippedIdle.join("; ")));

            const SPEED_RESULT result = SampleSpeedResult();
            pPage->ShowResult(result);
            QCoreApplication::processEvents();
            const QImage image = dlg.grab().toImage(); // paints the charts as the screen shows them
            QCOMPARE(dlg.size(), size);
            QCOMPARE(dlg.minimumSizeHint(), minimum);
            QCOMPARE(pPage->minimumSizeHint(), pageMinimum);

            const QStringList clipped = ClippedTexts(*pPage);
            QVERIFY2(clipped.isEmpty(), qPrintable(strSize + ": " + clipped.join("; ")));
            for (const CLASS_VERDICT& v : result.verdicts)
                QVERIFY(
                    pPage->m_lblClasses.text().contains("<b>" + QString::fromStdString(v.strClass) + "</b>"));
            QVERIFY(pPage->m_lblClasses.text().contains(
                QString::fromStdString(SustainedWriteLine(result.figures))));

            const QStringList texts = RangeChartTexts(pPage->m_chartRange);
            QVERIFY2(texts.filter("...").isEmpty() && texts.filter(QChar(0x2026)).isEmpty(),
                     qPrintable(strSize + ": " + texts.join(" | ")));
            for (const char* psz : {"Pos(MB)", "Speed", "Read", "Write", "0", "1024"})
                QVERIFY2(texts.contains(psz),
                         qPrintable(strSize + " lacks " + psz + ": " + texts.join(" | ")));
            if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES")) {
                image.save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/speed-window-" + strSize + ".png");
                idle.save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/speed-window-idle-" + strSize +
                          ".png");
            }
        }
    }

  private:
    QTemporaryDir m_dirConfig;
};

QTEST_MAIN(SpeedWindowTest)
#include "SpeedWindowTest.moc"
