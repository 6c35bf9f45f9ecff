/*
 * Builds a small FAT32 card image by running command-line tools on a plain file, and keeps it for
 * reuse. EnsureDemoCard accepts an existing image or has CreateDemoCard build one under a side
 * name, then renames it. The build order is fixed, since each step needs the last: size the file,
 * partition, format, make folders, copy the photos, delete some. A failing step ends the build and
 * leaves its reason in strError.
 */
#include "app/DemoCard.h"

#include "device/DeviceQuery.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRadialGradient>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

// The position in this table gives the number drawn into each picture, so keep the names in
// sequence for captions and file names to agree.
const DEMO_PHOTO g_demoPhotos[6] = {
    {"IMG_0001.JPG", false}, {"IMG_0002.JPG", true}, {"IMG_0003.JPG", false},
    {"IMG_0004.JPG", false}, {"IMG_0005.JPG", true}, {"IMG_0006.JPG", false},
};

namespace {
const char* const kPhotoFolder = "::/DCIM/100VORNK";

// Runs a tool with an argument vector (never a shell); stdin is fed when given.
bool RunTool(const QString& strProgram, const QStringList& args, QString& strError,
             const QByteArray& input = {}) {
    // With a list given, only these folders are searched and PATH is ignored; the sbin ones are
    // often absent from an ordinary user's PATH.
    const QString strPath = QStandardPaths::findExecutable(
        strProgram, {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    if (strPath.isEmpty()) {
        strError = QStringLiteral("%1 not found (install fdisk, dosfstools and mtools)").arg(strProgram);
        return false;
    }
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Turns off mtools' own plausibility checks on the file system's geometry. LC_ALL=C below
    // keeps tool messages untranslated.
    env.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    proc.setProcessEnvironment(env);
    proc.start(strPath, args);
    if (!proc.waitForStarted(10000)) {
        strError = QStringLiteral("%1 could not be started").arg(strProgram);
        return false;
    }
    if (!input.isEmpty())
        proc.write(input);
    // Sends end of file on stdin. sfdisk reads its script up to that point and would otherwise
    // wait until the timeout.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(120000)) {
        proc.kill();
        // Waits for the killed process to go, so that proc is not destroyed while it still runs.
        proc.waitForFinished();
        strError = QStringLiteral("%1 did not finish").arg(strProgram);
        return false;
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        strError = QStringLiteral("%1 failed: %2")
                       .arg(strProgram, QString::fromLocal8Bit(proc.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

// A landscape "photo": sky, sun, hills and a caption; each number gives other colours.
QImage MakePhoto(int nNumber) {
    QImage img(1024, 768, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Steps of 53 degrees keep the six hues apart: photo 1 gets 53, photo 6 gets 318. The modulo
    // would wrap photo 7 to 11.
    const int nHue = (nNumber * 53) % 360;
    QLinearGradient sky(0, 0, 0, 500);
    sky.setColorAt(0, QColor::fromHsv((nHue + 200) % 360, 160, 230));
    sky.setColorAt(1, QColor::fromHsv((nHue + 180) % 360, 60, 255));
    p.fillRect(img.rect(), sky);
    QRadialGradient sun(200 + nNumber * 110, 170, 90);
    sun.setColorAt(0, QColor(255, 250, 210));
    sun.setColorAt(1, QColor(255, 200, 80, 0));
    p.setBrush(sun);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(200 + nNumber * 110, 170), 90, 90);
    // Back to front: each layer sits 90 pixels lower and darker (value 170, 125, 80) and paints
    // over the one before.
    for (int nLayer = 0; nLayer < 3; ++nLayer) {
        QPainterPath hills;
        hills.moveTo(0, 768);
        for (int x = 0; x <= 1024; x += 16) {
            const double y =
                430 + nLayer * 90 + 60 * std::sin((x + nNumber * 170 + nLayer * 300) / (140.0 + nLayer * 40));
            hills.lineTo(x, y);
        }
        hills.lineTo(1024, 768);
        p.setBrush(QColor::fromHsv((nHue + 90 + nLayer * 15) % 360, 150 + nLayer * 30, 170 - nLayer * 45));
        p.drawPath(hills);
    }
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 690, 1000, 60), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("Vornik demo card  %1").arg(nNumber, 4, 10, QLatin1Char('0')));
    return img;
}
} // namespace

QString DemoCardPath() {
    return QString::fromStdString(GetCacheFolder()) + QStringLiteral("demo-card.img");
}

bool EnsureDemoCard(QString& strPath, QString& strError) {
    strPath = DemoCardPath();
    const QFileInfo info(strPath);
    // Size is the whole test; an image of any other length is built anew.
    if (info.exists() && info.size() == kDemoCardBytes)
        return true;
    // Built beside the final name and renamed, so an interrupted run never leaves a half card.
    const QString strPart = strPath + QStringLiteral(".part");
    if (!CreateDemoCard(strPart, strError)) {
        QFile::remove(strPart);
        return false;
    }
    // QFile::rename refuses to overwrite, so an old image of the wrong size has to go first.
    QFile::remove(strPath);
    if (!QFile::rename(strPart, strPath)) {
        strError = QStringLiteral("cannot rename %1").arg(strPart);
        QFile::remove(strPart);
        return false;
    }
    return true;
}

bool CreateDemoCard(const QString& strPath, QString& strError) {
    {
        // The inner scope closes the file before the tools open it. Truncating and then resizing
        // leaves it reading as zeros, with nothing of an earlier image.
        QFile file(strPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(kDemoCardBytes)) {
            strError = QStringLiteral("cannot create %1: %2").arg(strPath, file.errorString());
            return false;
        }
    }
    // start=2048 counts 512-byte sectors and must match kDemoPartitionOffset. No size is given, so
    // the partition takes the rest of the image.
    if (!RunTool(QStringLiteral("sfdisk"), {"--quiet", "--no-reread", "--no-tell-kernel", strPath}, strError,
                 QByteArrayLiteral("label: dos\nstart=2048, type=c\n")))
        return false;
    // mkfs.fat takes its length in 1024-byte blocks: 128 MiB less the 1 MiB offset gives 130048.
    // Its --offset is in sectors instead, here 2048.
    const qint64 nBlocks = (kDemoCardBytes - kDemoPartitionOffset) / 1024;
    if (!RunTool(QStringLiteral("mkfs.fat"),
                 {"-F", "32", "-s", "1", "-n", "VORNIK DEMO", "--offset",
                  QString::number(kDemoPartitionOffset / 512), strPath, QString::number(nBlocks)},
                 strError))
        return false;

    // The @@ suffix tells mtools the byte offset where the file system starts, here 1048576.
    const QString strImage = strPath + QStringLiteral("@@") + QString::number(kDemoPartitionOffset);
    // The parent folder is listed first because mmd makes them in turn.
    if (!RunTool(QStringLiteral("mmd"), {"-i", strImage, "::/DCIM", kPhotoFolder}, strError))
        return false;
    // Removed with its pictures on every return, so mcopy must finish within this function.
    QTemporaryDir dirPhotos;
    if (!dirPhotos.isValid()) {
        strError = QStringLiteral("no temporary folder for the photos");
        return false;
    }
    QStringList files;
    int nNumber = 1;
    for (const DEMO_PHOTO& photo : g_demoPhotos) {
        const QString strFile = dirPhotos.filePath(QString::fromLatin1(photo.pszName));
        if (!MakePhoto(nNumber++).save(strFile, "JPEG", 88)) {
            strError = QStringLiteral("cannot write %1 (no JPEG support?)").arg(strFile);
            return false;
        }
        files << strFile;
    }
    QStringList copyArgs{"-i", strImage};
    copyArgs << files << QString::fromLatin1(kPhotoFolder) + "/";
    if (!RunTool(QStringLiteral("mcopy"), copyArgs, strError))
        return false;
    // mdel frees the directory entries and clusters but leaves the picture data in place, which is
    // what a raw scan can find. It needs at least one photo marked deleted, or it has no file to
    // act on.
    QStringList deleteArgs{"-i", strImage};
    for (const DEMO_PHOTO& photo : g_demoPhotos)
        if (photo.bDeleted)
            deleteArgs << QString::fromLatin1(kPhotoFolder) + "/" + photo.pszName;
    return RunTool(QStringLiteral("mdel"), deleteArgs, strError);
}
