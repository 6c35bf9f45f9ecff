#include "recover/CImageStatic.h"
#include "ui/MessageBox.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

// Receives what the control asks the desktop to open, instead of a real viewer.
class CUrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> m_urls;
  public slots:
    void Open(const QUrl& url) { m_urls.push_back(url); }
};

// Descriptors of this process that point at strPath.
int OpenDescriptorsOf(const QString& strPath) {
    int n = 0;
    QString strTarget = QFileInfo(strPath).canonicalFilePath();
    for (const QFileInfo& fd :
         QDir("/proc/self/fd").entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        n += fd.symLinkTarget() == strTarget;
    return n;
}

} // namespace

class CImageStaticTest : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir m_dir;
    QString SolidJpeg(const QString& strName, int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(QColor(220, 20, 20));
        QString strPath = m_dir.filePath(strName);
        image.save(strPath, "JPG", 95);
        return strPath;
    }
    static bool IsRed(QRgb c) { return qRed(c) > 180 && qGreen(c) < 70 && qBlue(c) < 70; }

  private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void fitRect_data() {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("400x300 in 100x100") << QSize(400, 300) << QSize(100, 100) << QRect(0, 13, 100, 75);
        QTest::newRow("small image is enlarged") << QSize(40, 20) << QSize(100, 100) << QRect(0, 25, 100, 50);
        QTest::newRow("tall image") << QSize(30, 90) << QSize(81, 71) << QRect(29, 0, 23, 71);
        QTest::newRow("no size") << QSize(0, 0) << QSize(100, 100) << QRect();
    }
    void fitRect() {
        QFETCH(QSize, image);
        QFETCH(QSize, area);
        QFETCH(QRect, expected);
        QCOMPARE(CImageStatic::FitRect(image, area), expected);
    }

    // What is drawn: the image exactly inside its fitted rectangle, nothing red outside it.
    void drawsTheImageScaledAndCentred() {
        CImageStatic preview;
        preview.resize(100, 100);
        preview.SetImage(SolidJpeg("wide.jpg", 400, 300));
        QVERIFY(preview.IsShowingImage());
        QImage shot = preview.grab().toImage();
        QVERIFY(!IsRed(shot.pixel(50, 11)));
        QVERIFY(IsRed(shot.pixel(50, 14)));
        QVERIFY(IsRed(shot.pixel(50, 86)));
        QVERIFY(!IsRed(shot.pixel(50, 89)));
        QVERIFY(IsRed(shot.pixel(1, 50)) && IsRed(shot.pixel(98, 50)));
        QCOMPARE(preview.toolTip(), QString("Click here to enlarge image"));
        QCOMPARE(preview.cursor().shape(), Qt::PointingHandCursor);
    }

    // Empty, undecodable and cleared all draw the crossed box; only a stored path opens.
    void placeholderStatesAndClicks() {
        CUrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "Open");
        CImageStatic preview;
        preview.resize(81, 71); // odd width: the frame's right edge is at W - 1
        QImage shot = preview.grab().toImage();
        QColor pen = preview.palette().color(QPalette::WindowText);
        QCOMPARE(QColor(shot.pixel(80, 30)), pen);
        QCOMPARE(QColor(shot.pixel(0, 30)), pen);
        QCOMPARE(QColor(shot.pixel(40, 35)), pen); // where the diagonals cross
        QCOMPARE(preview.toolTip(), QString("Double click found file to preview image."));
        QCOMPARE(preview.cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(&preview, Qt::LeftButton);
        QVERIFY(catcher.m_urls.isEmpty());

        QString strBroken = m_dir.filePath("broken.jpg");
        QFile f(strBroken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xFF\xD8\xFF\xE0 not really a photo");
        f.close();
        preview.SetImage(strBroken);
        QVERIFY(!preview.IsShowingImage());
        QCOMPARE(preview.cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(&preview, Qt::LeftButton);
        QCOMPARE(catcher.m_urls, QList<QUrl>{QUrl::fromLocalFile(strBroken)});

        QString strGood = SolidJpeg("good.jpg", 40, 20);
        preview.SetImage(strGood);
        QVERIFY(preview.IsShowingImage());
        preview.ClearImage();
        QVERIFY(!preview.IsShowingImage());
        QCOMPARE(preview.toolTip(), QString("Double click found file to preview image."));
        QTest::mouseClick(&preview, Qt::LeftButton); // the path stays after ClearImage
        QCOMPARE(catcher.m_urls.size(), 2);
        QCOMPARE(catcher.m_urls.back(), QUrl::fromLocalFile(strGood));
        QDesktopServices::unsetUrlHandler("file");
    }

    // With no program to open the photo (a handler that cannot take it stands for a desktop
    // without a launcher), the click says so instead of doing nothing.
    void clickWithoutALauncherSaysSo() {
        CUrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "NoSuchSlot");
        QStringList texts;
        SetMessageBoxHandler([&](const MESSAGE_BOX_REQUEST& r) {
            texts << r.strText;
            return QMessageBox::Ok;
        });
        CImageStatic preview;
        preview.resize(81, 71);
        const QString strGood = SolidJpeg("shown.jpg", 40, 20);
        preview.SetImage(strGood);
        QTest::mouseClick(&preview, Qt::LeftButton);
        SetMessageBoxHandler({});
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(texts.size(), 1);
        QVERIFY2(texts[0].contains(strGood), qPrintable(texts[0]));
    }

    // The preview file can be rewritten while shown: the control keeps no descriptor on it.
    void holdsNoFileOpen() {
        CImageStatic preview;
        preview.resize(100, 100);
        QString strPath = SolidJpeg("held.jpg", 64, 48);
        preview.SetImage(strPath);
        QVERIFY(preview.IsShowingImage());
        QCOMPARE(OpenDescriptorsOf(strPath), 0);
    }
};

QTEST_MAIN(CImageStaticTest)
#include "CImageStaticTest.moc"
