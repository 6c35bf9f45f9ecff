/*
 * Checks the demo card image from outside, reading its raw bytes and listing its file system with
 * mtools. The cache directory is redirected to a temporary one before the tests run, and both
 * tests share the image made there. Each calls EnsureDemoCard first, so either can run alone.
 */
#include "app/DemoCard.h"
#include "tests/support/TestUtil.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The quint8 casts keep a byte of 0x80 or more from sign-extending into the higher bits. Bytes 00
// 08 00 00 give 8 << 8 = 2048.
quint32 Le32(const QByteArray& b, int nOffset) {
    return quint32(quint8(b[nOffset])) | quint32(quint8(b[nOffset + 1])) << 8 |
           quint32(quint8(b[nOffset + 2])) << 16 | quint32(quint8(b[nOffset + 3])) << 24;
}
} // namespace

class CDemoCardTest : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir m_dirCache;

  private slots:
    void initTestCase() {
        QVERIFY(m_dirCache.isValid());
        qputenv("XDG_CACHE_HOME", m_dirCache.path().toLocal8Bit());
    }

    void cardHasPartitionFat32AndDeletedPhotosOnTheRawDisk() {
        QString strPath;
        QString strError;
        QVERIFY2(EnsureDemoCard(strPath, strError), qPrintable(strError));
        QCOMPARE(strPath, m_dirCache.path() + QStringLiteral("/vornik/demo-card.img"));
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), kDemoCardBytes);
        const QByteArray mbr = file.read(512);
        QCOMPARE(quint8(mbr[510]), quint8(0x55));
        QCOMPARE(quint8(mbr[511]), quint8(0xAA));
        QCOMPARE(quint8(mbr[0x1BE + 4]), quint8(0x0C)); // FAT32 (LBA)
        // The partition's first sector: 2048 * 512 = 1048576, the byte offset mdir is given below.
        QCOMPARE(Le32(mbr, 0x1BE + 8), 2048u);
        QVERIFY(file.seek(kDemoPartitionOffset));
        // 90 bytes just reach the end of the type field: 0x52 + 8 = 90.
        QCOMPARE(file.read(90).mid(0x52, 8), QByteArrayLiteral("FAT32   "));

        // Every photo, deleted or not, still starts at a sector boundary of the raw disk.
        int nStarts = 0;
        QVERIFY(file.seek(0));
        while (!file.atEnd()) {
            const QByteArray chunk = file.read(1 << 20);
            // Chunks of 1 MiB are whole sectors, so no signature straddles two reads.
            for (int i = 0; i + 3 < chunk.size(); i += 512)
                if (quint8(chunk[i]) == 0xFF && quint8(chunk[i + 1]) == 0xD8 && quint8(chunk[i + 2]) == 0xFF)
                    ++nStarts;
        }
        QCOMPARE(nStarts, int(std::size(g_demoPhotos)));

        // The file system lists only the photos that were not deleted.
        std::string strDir;
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        QCOMPARE(RunCommand({"mdir", "-b", "-i", strPath.toStdString() + "@@1048576", "::/DCIM/100VORNK"},
                            &strDir),
                 0);
        for (const DEMO_PHOTO& photo : g_demoPhotos)
            QCOMPARE(QString::fromStdString(strDir).contains(QString::fromLatin1(photo.pszName)),
                     !photo.bDeleted);
    }

    void cardIsMadeOnce() {
        QString strPath;
        QString strError;
        QVERIFY2(EnsureDemoCard(strPath, strError), qPrintable(strError));
        {
            // The inner scope closes the file, flushing the marker before the second call looks at
            // the image.
            QFile file(strPath);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(kDemoCardBytes - 4));
            file.write("MARK", 4);
        }
        QVERIFY2(EnsureDemoCard(strPath, strError), qPrintable(strError));
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.seek(kDemoCardBytes - 4));
        // The marker survives only if the second call left these bytes unwritten.
        QCOMPARE(file.read(4), QByteArrayLiteral("MARK"));
        QVERIFY(!QFile::exists(strPath + QStringLiteral(".part")));
    }
};

QTEST_MAIN(CDemoCardTest)
#include "DemoCardTest.moc"
