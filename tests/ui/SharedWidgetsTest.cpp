/*
 * Tests the shared widgets mostly from outside: buttons and the percentage bar are rendered to
 * images and checked pixel by pixel, while the popup, page and file opener are checked through
 * their state, geometry and message boxes. Qt Test calls initTestCase first, which registers the
 * test bitmaps and redirects the settings the popup reads and writes. A slot ending in _data
 * supplies the rows for the slot of the same name, which runs once per row. Bitmap 9001 has known
 * colours at known places, so the button tests can find it again in a rendered button.
 */
#include "tests/support/QtPageTest.h"
#include "ui/BitmapResource.h"
#include "ui/CBarStatic.h"
#include "ui/CFileOpener.h"
#include "ui/CGradientButton.h"
#include "ui/CPageBase.h"
#include "ui/CProgressPopup.h"
#include "ui/ResourceIds.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Test bitmap 9001 (tests/ui/bitmaps): 16 x 15, magenta ground, a pure green block at 2,2..13,12.
constexpr int kTestBitmap = 9001;

// Gives the smallest rectangle around all pixels of the colour, ignoring alpha, or a null one when
// there are none. A single stray pixel widens it, so comparing the result also shows that the
// colour appears nowhere outside.
QRect FindColour(const QImage& img, QRgb rgb) {
    QRect rc;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF))
                rc |= QRect(x, y, 1, 1);
    return rc;
}

// grab paints the widget even if it was never shown, so most tests here need no visible window.
QImage Render(QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}
} // namespace

class CSharedWidgetsTest : public QObject {
    Q_OBJECT
  private:
    // Lives as long as the test object, and its folder is removed with it.
    QTemporaryDir m_dirConfig;

  private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(testbitmaps);
        QVERIFY(m_dirConfig.isValid());
        // The popup keeps its position in the user's settings; keep the test's away from them.
        qputenv("XDG_CONFIG_HOME", m_dirConfig.path().toLocal8Bit());
        // setPath affects only QSettings objects created later, so it has to run before the first
        // popup exists.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dirConfig.path());
    }

    void resourcesLoadWithMagentaTransparent() {
        for (int nId : {IDB_STOP, IDB_OPTIONS, IDB_PAUSE, IDB_START, IDB_REFRESH, IDB_EXIT, IDB_RESUME,
                        IDB_QTEST, IDB_HELP, IDB_EXPORT}) {
            const QImage img = LoadBitmapResource(nId);
            QVERIFY2(!img.isNull(), qPrintable(QString::number(nId)));
            QCOMPARE(img.width(), 16);
            QVERIFY(img.height() == 15 || img.height() == 16);
        }
        const QImage imgLog = LoadBitmapResource(IDB_LOG_ICONS);
        QCOMPARE(imgLog.size(), QSize(48, 16));
        const QImage imgTest = LoadBitmapResource(kTestBitmap);
        // Pixel 0,0 lies in the magenta ground and must come out fully transparent; 5,5 lies
        // inside the block and must stay pure green.
        QCOMPARE(qAlpha(imgTest.pixel(0, 0)), 0);
        QCOMPARE(imgTest.pixel(5, 5) & 0xFFFFFF, 0x00FF00u);
        // An id with no bitmap gives a null image, which the disabled-button test relies on as
        // well.
        QVERIFY(LoadBitmapResource(4242).isNull());
    }

    void buttonBitmapOffsets_data() {
        QTest::addColumn<bool>("bPressed");
        QTest::addColumn<QPoint>("ptBitmap");
        // Pressing moves the picture one pixel right and down. With the block 2,2 inside the
        // bitmap, its corner is expected at 7,5 when released and at 8,6 when pressed.
        QTest::newRow("released") << false << QPoint(5, 3);
        QTest::newRow("pressed") << true << QPoint(6, 4);
    }
    void buttonBitmapOffsets() {
        QFETCH(bool, bPressed);
        QFETCH(QPoint, ptBitmap);
        CGradientButton btn(QStringLiteral("Refresh"));
        btn.setFixedSize(90, 22);
        btn.SetBitmap(kTestBitmap, QColor(255, 0, 255));
        btn.setDown(bPressed);
        const QImage img = Render(btn);
        // The green block sits 2,2 inside the bitmap.
        QCOMPARE(FindColour(img, qRgb(0, 255, 0)), QRect(ptBitmap + QPoint(2, 2), QSize(12, 11)));
        QVERIFY2(FindColour(img, qRgb(255, 0, 255)).isNull(), "magenta must show the button face");
    }

    void buttonDisabledEmbossesBitmapAndNoBitmapLeavesFace() {
        CGradientButton btn(QStringLiteral("Start"));
        btn.setFixedSize(90, 22);
        btn.SetBitmap(kTestBitmap);
        btn.setEnabled(false);
        // The embossed picture must contain no pure green. Enabling the button again must bring
        // the green back, so the disabled look may not alter the stored bitmap.
        QVERIFY(FindColour(Render(btn), qRgb(0, 255, 0)).isNull());
        btn.setEnabled(true);
        QVERIFY(!FindColour(Render(btn), qRgb(0, 255, 0)).isNull());
        btn.SetBitmap(4242); // does not load: no bitmap, caption from the left edge
        // A failed load must also drop the earlier bitmap, otherwise the green block would still
        // be drawn.
        QVERIFY(FindColour(Render(btn), qRgb(0, 255, 0)).isNull());
    }

    // The keyboard's place is visible: the focused button is drawn with a mark the others lack.
    void buttonShowsWhereTheFocusIs() {
        QWidget w;
        auto* pStart = new CGradientButton(QStringLiteral("Start"), &w);
        auto* pStop = new CGradientButton(QStringLiteral("Stop"), &w);
        pStart->setGeometry(0, 0, 90, 22);
        pStop->setGeometry(0, 30, 90, 22);
        pStart->SetBitmap(kTestBitmap);
        w.show();
        // A widget has keyboard focus only in an active window, so the focus checks below depend
        // on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Moved by the keyboard, as the style shows focus marks for those who use it.
        pStart->setFocus();
        // The two buttons are the window's only children, so Tab goes from Start to Stop and the
        // second Tab wraps back to Start. Both pictures are of Start, leaving focus as the
        // difference between them.
        QTest::keyClick(pStart, Qt::Key_Tab);
        QVERIFY(pStop->hasFocus());
        const QImage imgPlain = Render(*pStart);
        QTest::keyClick(pStop, Qt::Key_Tab);
        QVERIFY(pStart->hasFocus());
        const QImage imgFocused = Render(*pStart);
        QVERIFY(imgFocused != imgPlain);
        // The mark leaves picture and caption as they were.
        QCOMPARE(FindColour(imgFocused, qRgb(0, 255, 0)), FindColour(imgPlain, qRgb(0, 255, 0)));
    }

    void barStaticParts_data() {
        QTest::addColumn<int>("nPercent");
        QTest::addColumn<int>("nStored");
        QTest::addColumn<int>("nUsed");
        QTest::addColumn<int>("nFree");
        // Both parts are cut to whole pixels separately: 323 * 33 / 100 = 106.59 gives 106 and 323
        // * 67 / 100 = 216.41 gives 216. Together they cover 322 pixels, so the last column stays
        // background.
        QTest::newRow("33% of 323 px") << 33 << 33 << 106 << 216;
        QTest::newRow("0%") << 0 << 0 << 0 << 323;
        // Values below zero are stored as 0 and drawn like 0%.
        QTest::newRow("negative") << -7 << 0 << 0 << 323;
        QTest::newRow("100%") << 100 << 100 << 323 << 0;
    }
    void barStaticParts() {
        QFETCH(int, nPercent);
        QFETCH(int, nStored);
        QFETCH(int, nUsed);
        QFETCH(int, nFree);
        CBarStatic bar;
        bar.setFixedSize(323, 30);
        // A background unlike the bar's red, blue and black shows which pixels the bar leaves
        // alone.
        QPalette pal = bar.palette();
        pal.setColor(QPalette::Window, QColor(0, 200, 0));
        bar.setPalette(pal);
        QCOMPARE(bar.SetPercent(nPercent), 0);
        QCOMPARE(bar.GetPercent(), nStored);
        const QImage img = Render(bar);
        // Row 20 runs through the inside of the bar, below its top frame line at row 10, so only
        // the two end pixels are black.
        const int y = 20;
        const int nEnd = nUsed + nFree; // the black frame spans exactly the two parts
        QCOMPARE(img.pixel(0, y) & 0xFFFFFF, 0x000000u);
        QCOMPARE(img.pixel(nEnd - 1, y) & 0xFFFFFF, 0x000000u);
        // The frame is drawn over the ends of the parts. In the 33% row, pixels 1 to 105 are red,
        // 106 to 320 blue, 321 is black frame and 322 background.
        for (int x = 1; x < nEnd - 1; ++x) {
            const QRgb expected = x < nUsed ? 0xFF0000u : 0x0000FFu;
            if ((img.pixel(x, y) & 0xFFFFFF) != expected)
                QFAIL(qPrintable(
                    QStringLiteral("pixel %1 is %2").arg(x).arg(img.pixel(x, y) & 0xFFFFFF, 6, 16)));
        }
        if (nEnd < 323)
            QCOMPARE(img.pixel(nEnd, y) & 0xFFFFFF, 0x00C800u);
        // The top 10 pixels are not part of the bar.
        QCOMPARE(img.pixel(160, 5) & 0xFFFFFF, 0x00C800u);
        QCOMPARE(img.pixel(160, 10) & 0xFFFFFF, 0x000000u);
    }

    void popupCaptionFollowsWholePercent() {
        CProgressPopup popup(nullptr, QStringLiteral("Accessing media"));
        QVERIFY(popup.isVisible());
        QCOMPARE(popup.windowTitle(), QStringLiteral("Accessing media"));
        struct STEP {
            int nPos;
            QString strCaption;
            int nBar;
        };
        const STEP steps[] = {
            {0, "Accessing media", 0}, // percentage already 0: caption stays bare
            {44, "Accessing media [44%]", 44},
            {102, "Accessing media [102%]", 100}, // caption shows it, the bar stays full
            {100, "Accessing media [100%]", 100},
            {-3, "Accessing media [-2%]", 0}, // not rejected: -2.5 truncated toward zero
        };
        int nPrevious = 0;
        for (const STEP& s : steps) {
            // SetPosition returns the bar's previous value, not the previous argument: the call
            // after 102 returns 100, because the bar stopped there.
            QCOMPARE(popup.SetPosition(s.nPos), nPrevious);
            QCOMPARE(popup.windowTitle(), s.strCaption);
            nPrevious = popup.findChild<QProgressBar*>()->value();
            QCOMPARE(nPrevious, s.nBar);
        }
        popup.SetMessage("Reading %d of %s", 3, "many");
        QCOMPARE(popup.GetMessageText(), QStringLiteral("Reading 3 of many"));
        QVERIFY(popup.DestroyWindow());
        QVERIFY(!popup.isVisible());
        // The bar stood at 0, so -3 shows that the last position passed in is returned here. The
        // caption check then shows that 50 was not taken over.
        QCOMPARE(popup.SetPosition(50), -3); // no window: m_nPos, nothing else
        QCOMPARE(popup.windowTitle(), QStringLiteral("Accessing media [-2%]"));
    }

    void popupCancelHidesUntilNextPosition() {
        CProgressPopup popup(nullptr, QStringLiteral("Accessing media"));
        popup.ShowPopup();
        auto* pCancel = popup.findChild<QPushButton*>();
        QVERIFY(pCancel && pCancel->isVisible());
        QCOMPARE(pCancel->text(), QStringLiteral(" Cancel "));
        QTest::mouseClick(pCancel, Qt::LeftButton);
        // Cancel hides the popup and sets the flag. The next SetPosition shows the popup again but
        // must leave the flag set, so a cancel is not lost when progress continues.
        QVERIFY(popup.m_bCancelPressed);
        QVERIFY(!popup.isVisible());
        popup.SetPosition(10);
        QVERIFY(popup.isVisible());
        QVERIFY(popup.m_bCancelPressed);
    }

    void popupHideCancelButton() {
        // The setting must work in either order: made before ShowPopup it has to survive the
        // showing, and made afterwards it takes effect at once and can be reversed.
        CProgressPopup before(nullptr, QStringLiteral("Accessing media"));
        before.HideCancelButton(true);
        before.ShowPopup();
        QVERIFY(!before.findChild<QPushButton*>()->isVisible());
        CProgressPopup after(nullptr, QStringLiteral("Accessing media"));
        after.ShowPopup();
        after.HideCancelButton(true);
        QVERIFY(!after.findChild<QPushButton*>()->isVisible());
        after.HideCancelButton(false);
        QVERIFY(after.findChild<QPushButton*>()->isVisible());
    }

    void popupPositionKeptInSettings() {
        const QSize sizeScreen = QGuiApplication::primaryScreen()->geometry().size();
        // The local QSettings object is destroyed on return, which writes the values out before
        // the next popup is constructed and looks for them.
        auto store = [](int x, int y) {
            QSettings s(QStringLiteral("Vornik"), QStringLiteral("Vornik"));
            s.setValue(QStringLiteral("Settings/X"), x);
            s.setValue(QStringLiteral("Settings/Y"), y);
        };
        store(40, 30);
        {
            CProgressPopup popup(nullptr, QStringLiteral("Dumping"));
            QCOMPARE(popup.frameGeometry().topLeft(), QPoint(40, 30));
            popup.move(70, 60);
        } // destruction saves
        {
            QSettings s(QStringLiteral("Vornik"), QStringLiteral("Vornik"));
            QCOMPARE(s.value(QStringLiteral("Settings/X")).toInt(), 70);
            QCOMPARE(s.value(QStringLiteral("Settings/Y")).toInt(), 60);
        }
        // Each point lies just outside one edge. Screen pixels run from 0 to width - 1, so x =
        // width is the first column beyond the screen. A popup with such a stored position must be
        // centred instead.
        for (const QPoint& pt : {QPoint(-1, 10), QPoint(10, -1), QPoint(sizeScreen.width(), 10),
                                 QPoint(10, sizeScreen.height())}) {
            store(pt.x(), pt.y());
            CProgressPopup popup(nullptr, QStringLiteral("Dumping"));
            popup.m_bSavePosition = false;
            const QPoint ptCentred((sizeScreen.width() - popup.width()) / 2,
                                   (sizeScreen.height() - popup.height()) / 2);
            // The allowed 2 pixels, summed over both axes, leave room for rounding when an odd
            // difference is halved.
            QVERIFY2((popup.pos() - ptCentred).manhattanLength() <= 2,
                     qPrintable(QStringLiteral("%1,%2").arg(pt.x()).arg(pt.y())));
        }
    }

    void popupLayout() {
        CProgressPopup popup(nullptr, QStringLiteral("Accessing media"));
        QCOMPARE(popup.width(), 410);
        auto* pBar = popup.findChild<QProgressBar*>();
        auto* pCancel = popup.findChild<QPushButton*>();
        QCOMPARE(pBar->geometry().left(), 10);
        // right() is the last pixel inside the button, so 399 in a popup 410 wide leaves columns
        // 400 to 409, a margin of 10. The - 1 in the next two checks is there for the same reason.
        QCOMPARE(pCancel->geometry().right(), 399);
        QCOMPARE(pCancel->geometry().left() - pBar->geometry().right() - 1, 10);
        QCOMPARE(popup.height() - pCancel->geometry().bottom() - 1, 10);
    }

    void pageNotificationsArePosted() {
        CPageBase page(nullptr);
        page.PostDriveChanged();
        page.PostPageShown();
        page.PostDriveChanged();
        // Posting only queues the notification, so nothing is counted until processEvents delivers
        // it. The two drive changes must arrive as two and not be merged into one.
        QCOMPARE(page.GetDriveChangedCount(), 0);
        QCOMPARE(page.GetPageShownCount(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(page.GetDriveChangedCount(), 2);
        QCOMPARE(page.GetPageShownCount(), 1);
    }

    // A file the desktop's program does not show (it fails, or is not there) is named in a box
    // with the program's reason; a file it shows says nothing.
    void fileOpenerSaysWhyAFileWasNotShown() {
        const QString strFile = QStringLiteral("/usr/share/vornik/VornikHlp.html");
        // The file's path is added after the listed arguments. With sh -c the word after the
        // script becomes $0, so the extra "sh" makes the path arrive as $1.
        const struct {
            const char* pszCase;
            QStringList program;
            QString strReason; // empty: no box
        } cases[] = {
            {"refuses to run",
             {"sh", "-c",
              "echo starting >&2; echo \"Running as root is not supported; $1 not shown.\" >&2; exit 1",
              "sh"},
             "Running as root is not supported; " + strFile + " not shown."},
            {"fails without a word", {"sh", "-c", "exit 4", "sh"}, "sh ended with exit code 4."},
            {"not installed", {"/nonexistent/xdg-open"}, "/nonexistent/xdg-open: No such file or directory"},
            {"shows it", {"sh", "-c", "echo Opening in existing browser session.", "sh"}, QString()},
        };
        for (const auto& c : cases) {
            // Declared before the opener and so destroyed after it, which keeps the box handler in
            // place for the opener's whole life.
            CBoxAnswerer boxes;
            CFileOpener opener(nullptr, c.program);
            // Routes file URLs to the opener's Open slot, called by name. It is unregistered again
            // before the opener goes out of scope, as Qt would otherwise keep a handler for a
            // destroyed object.
            QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
            QVERIFY(QDesktopServices::openUrl(QUrl::fromLocalFile(strFile)));
            QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
            // The program runs on after openUrl returns. This keeps events going until none is
            // left running, so that a box for a failed run has been requested before the checks.
            QTRY_COMPARE(opener.RunningCount(), 0);
            if (c.strReason.isEmpty()) {
                QVERIFY2(boxes.m_texts.isEmpty(), c.pszCase);
                continue;
            }
            QCOMPARE(boxes.m_texts.size(), 1);
            QVERIFY2(boxes.m_texts[0].startsWith("Could not open " + strFile + ":"), c.pszCase);
            QVERIFY2(boxes.m_texts[0].endsWith(c.strReason), qPrintable(boxes.m_texts[0]));
            QCOMPARE(boxes.m_requests[0].eIcon, QMessageBox::Warning);
        }
    }
};

QTEST_MAIN(CSharedWidgetsTest)
#include "SharedWidgetsTest.moc"
