#include "device/Mounts.h"
#include "speed/CCardSpeedDlg.h"
#include "speed/SpeedCharts.h"
#include "tests/speed/SpeedResultSample.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

#include <QFile>
#include <QImage>
#include <QLineSeries>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each packet size runs this long per direction: the tests look at what the page does with the
// figures, not at the figures.
constexpr double kPacketSeconds = 0.01;

// The boxes shown so far as "caption|text".
QStringList CaptionsAndTexts(const CBoxAnswerer& boxes) {
    QStringList rows;
    for (const MESSAGE_BOX_REQUEST& r : boxes.m_requests)
        rows << r.strCaption + "|" + r.strText;
    return rows;
}

// A card of nMiB random bytes on a loop device: empty when attached, otherwise why not.
std::string AttachRandomCard(const CTempDir& dir, int nMiB, CLoopDevice& loop) {
    const std::string strImage = dir.File("card.img");
    if (RunCommand({"sh", "-c", "head -c " + std::to_string(nMiB) + "M /dev/urandom > '" + strImage + "'"}) !=
        0)
        return "cannot write " + strImage;
    return loop.Attach(strImage) ? std::string() : loop.Error();
}

std::string DeviceHash(const std::string& strNode) {
    std::string strOut;
    RunCommand({"sh", "-c", "dd if='" + strNode + "' bs=1M iflag=direct status=none | sha256sum"}, &strOut);
    return strOut.substr(0, 64);
}

QByteArray ReadAll(const std::string& strPath) {
    QFile file(QString::fromStdString(strPath));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Exists(const std::string& strPath) {
    return ::access(strPath.c_str(), F_OK) == 0;
}

// The ways a run can end, for the table of runs that must all leave the page idle.
enum ERunEnd {
    kFinished,
    kStoppedByUser,
    kVanished,     // the card drops off during the range test (the fault rig)
    kStartRefused, // the start step finds no medium
    kStartFailed,  // the start step passes, but the disk cannot be opened for the run
};

} // namespace

class SpeedPageTest : public QObject {
    Q_OBJECT
  private slots:
    void StartWithoutDriveOrMediumOnlySaysSo() {
        CFakeHost host;
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        QCOMPARE(page.m_editTitle.text(), QString("Default Card"));
        page.OnStart();
        QTRY_VERIFY(!page.IsRunning()); // the start step runs on the worker
        host.m_strDrive = "/nonexistent/card.img";
        page.OnStart();
        QTRY_VERIFY(!page.IsRunning());
        QCOMPARE(CaptionsAndTexts(boxes),
                 QStringList({"Vornik|No USB card reader connected, test cannot be performed.",
                              "Vornik|No flash card was inserted into card reader, please insert one "
                              "and try again."}));
        QVERIFY(!page.IsRunning());
        QVERIFY(!host.IsOperationInProgress());
        QVERIFY(host.m_log.isEmpty());
    }

    // The export writes what `vornik-cli speed --html` writes for the same result: the same HTML
    // and the same two pictures, drawn at the report's size whatever the window's, with the
    // sustained write the classes are judged on.
    void ExportIsTheCommandLinesReport() {
        CFakeHost host;
        CBoxAnswerer boxes;
        CCardSpeedDlg page(&host);
        page.resize(420, 300);
        page.show();
        const SPEED_RESULT result = SampleSpeedResult();
        page.ShowResult(result);
        QCoreApplication::processEvents();
        CTempDir dir;
        QVERIFY(page.WriteReport(QString::fromStdString(dir.File("w.html"))));

        // The command line's way: the chart module draws SaveSpeedReportImages for the record.
        SPEED_REPORT_FILES files;
        QVERIFY(GetSpeedReportFiles(dir.File("c.html"), files));
        QVERIFY(SaveSpeedReportImages(files, result.packets, result.rangeRead.data(),
                                      result.rangeWrite.data(), uint32_t(result.rangeRead.size()),
                                      result.nMediumMiB));
        std::string strHtml = BuildSpeedReport("Default Card", files, result);
        QByteArray window = ReadAll(dir.File("w.html"));
        window.replace("\"wdatapacket.bmp\"", "\"cdatapacket.bmp\"")
            .replace("\"wrange.bmp\"", "\"crange.bmp\"");
        QCOMPARE(window, QByteArray::fromStdString(strHtml));
        QVERIFY(window.contains(QByteArray::fromStdString("Sustained sequential write</strong></td><td>" +
                                                          FormatSpeed(result.figures.dSeqWriteMean))));
        QCOMPARE(ReadAll(dir.File("wdatapacket.bmp")), ReadAll(dir.File("cdatapacket.bmp")));
        QCOMPARE(ReadAll(dir.File("wrange.bmp")), ReadAll(dir.File("crange.bmp")));
        if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES"))
            for (const char* pszImage : {"wdatapacket.bmp", "wrange.bmp"})
                QImage(QString::fromStdString(dir.File(pszImage)))
                    .save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/export-" + pszImage + ".png");
    }

    // Start on a loop device in direct mode: both charts fill, statistics follow, the export writes
    // its three files, and the medium keeps every byte.
    void DirectRunChartsStatisticsAndExport() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        CLoopDevice loop;
        const std::string strWhyNot = AttachRandomCard(dir, 40, loop);
        QVERIFY2(strWhyNot.empty(), strWhyNot.c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QCOMPARE(page.m_nMediumMiB, 39);
        page.m_chkDirect.setChecked(true);
        page.OnForceDirectAccess(); // nothing mounted, nothing used: no question
        QCOMPARE(page.m_bDirect, uint8_t(1));
        page.OnStart();
        QVERIFY(page.IsRunning());
        QVERIFY(host.IsOperationInProgress());
        QCOMPARE(page.m_btnStart.text(), QString("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QVERIFY(!host.IsOperationInProgress());
        QCOMPARE(page.m_btnStart.text(), QString("Start"));
        QCOMPARE(host.m_nDiskChanged, 1); // the other pages read the disk again
        QVERIFY(boxes.m_requests.isEmpty());
        // The log tells the start, what was measured and the end, all as information.
        const QStringList log = host.LogWithIcons();
        QVERIFY2(log.size() >= 4, qPrintable(log.join("; ")));
        QCOMPARE(log.first(), "0|Speed test started on " + host.m_strDrive + " (direct access).");
        QVERIFY2(log[1].startsWith("0|Data packet test (MB = 1000000 bytes): fastest read "),
                 qPrintable(log[1]));
        QVERIFY2(log[2].startsWith("0|Full range test (MB = 1048576 bytes) over 39 MiB: mean read "),
                 qPrintable(log[2]));
        QCOMPARE(log.last(), QString("0|Speed test finished."));
        QCOMPARE(page.m_lblProgress.text(), QString("Speed test finished."));
        QCOMPARE(page.m_progress.value(), 100);
        QVERIFY2(page.m_lblTime.text().startsWith("Elapsed 0:00:"), qPrintable(page.m_lblTime.text()));
        for (int i = 0; i < PACKET_COUNT; ++i) {
            QVERIFY(page.m_dPacketResults.Read(i) > 0.0);
            QVERIFY(page.m_dPacketResults.Write(i) > 0.0);
        }
        QCOMPARE(page.m_chartPacket.Values(0).at(9), page.m_dPacketResults.Read(9));
        const SPEED_STATISTICS& stats = page.Result().stats;
        QVERIFY(stats.dMinRead > 0.0 && stats.dMinRead <= stats.dAvgRead && stats.dAvgRead <= stats.dMaxRead);
        QVERIFY(stats.dMinWrite > 0.0);
        QCOMPARE(page.m_chartRange.ReadSeries()->count(), 38);
        QCOMPARE(page.m_chartRange.ReadSeries()->at(37).y(), page.m_param.pRangeRead[37]);
        QCOMPARE(DeviceHash(loop.Node()), strBefore);
        if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES")) {
            page.resize(720, 460);
            page.show();
            page.grab().save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/speedpage.png");
        }

        const QString strHtml = QString::fromStdString(dir.File("Default CardResult.html"));
        QVERIFY(page.WriteReport(strHtml));
        QVERIFY(Exists(dir.File("Default CardResultdatapacket.bmp")));
        QVERIFY(Exists(dir.File("Default CardResultrange.bmp")));
        QVERIFY(Exists(dir.File("Default CardResult.html")));
        QCOMPARE(host.LogWithIcons().last(), QString("0|Result saved."));

        // A name without ".htm" writes nothing and says so.
        QVERIFY(!page.WriteReport(QString::fromStdString(dir.File("other.txt"))));
        QVERIFY(!Exists(dir.File("other.txtdatapacket.bmp")));
        QCOMPARE(CaptionsAndTexts(boxes).size(), 1);
        QVERIFY(CaptionsAndTexts(boxes)[0].contains("Result not saved"));
    }

    // With the class box checked the run also measures random transfers; the box then shows a
    // verdict per class, the export closes with them, and the random area is back as it was.
    void ClassEstimateShownAndExported() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir.Path())); // the journal's folder
        CLoopDevice loop;
        const std::string strWhyNot = AttachRandomCard(dir, 40, loop);
        QVERIFY2(strWhyNot.empty(), strWhyNot.c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.m_chkDirect.setChecked(true);
        page.OnForceDirectAccess();
        page.m_chkClasses.setChecked(true);
        page.m_randomIo.dSecondsPerTest = 0.05;
        page.OnStart();
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(host.m_log.last(), QString("Speed test finished."));
        QVERIFY(host.m_log.filter("Sustained sequential write (MB = 1000000 bytes): ").size() == 1);
        QCOMPARE(DeviceHash(loop.Node()), strBefore);
        // Every class with its verdict, beside the sustained write and the IOPS they are judged on.
        const QString strBox = page.m_lblClasses.text();
        QVERIFY2(
            strBox.startsWith("<p>Estimate from figures measured through this reader, not a certification"),
            qPrintable(strBox));
        QVERIFY(strBox.contains(QString::fromStdString(SustainedWriteLine(page.Result().figures))));
        QVERIFY(strBox.contains("Random 4 KiB IOPS, read/write: QD1 "));
        for (const char* pszClass : {"C2", "C10", "U3", "V90", "A1", "A2"})
            QVERIFY2(strBox.contains(QString("<b>%1</b>").arg(pszClass)), pszClass);
        QVERIFY(page.Result().figures.dReadIopsQ1 > 0.0);
        QVERIFY(page.Result().figures.dSeqWriteMin > 0.0);

        const QString strHtml = QString::fromStdString(dir.File("r.html"));
        QVERIFY(page.WriteReport(strHtml));
        QFile html(strHtml);
        QVERIFY(html.open(QIODevice::ReadOnly));
        const QByteArray text = html.readAll();
        QVERIFY(text.contains("<h2 align=\"center\">Card Class Estimate</h2>"));
        QVERIFY(text.contains("Sustained sequential write</strong>"));
        QVERIFY(text.endsWith("</table></body></html>"));
        qunsetenv("XDG_CACHE_HOME");
    }

    // Stop returns at once; the worker's done event brings the page back to idle, the medium is
    // unchanged and unmeasured positions count as 0.0.
    void StopDoesNotBlockAndKeepsTheMedium() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        CLoopDevice loop;
        const std::string strWhyNot = AttachRandomCard(dir, 300, loop);
        QVERIFY2(strWhyNot.empty(), strWhyNot.c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.m_chkDirect.setChecked(true);
        page.OnForceDirectAccess();
        page.OnStart();
        QTRY_VERIFY_WITH_TIMEOUT(page.m_chartRange.ReadSeries()->count() > 0 &&
                                     page.m_chartRange.ReadSeries()->at(0).y() > 0.0,
                                 60000);
        // The page follows the run: the part in hand, how far it is, the time so far.
        QTRY_VERIFY(page.m_lblProgress.text().startsWith("Full range test: "));
        QVERIFY2(page.m_lblProgress.text().contains(" MiB done ("), qPrintable(page.m_lblProgress.text()));
        QVERIFY(page.m_lblTime.text().startsWith("Elapsed 0:0"));
        page.OnStart(); // Stop
        QCOMPARE(page.m_btnStart.text(), QString("Stopping"));
        QVERIFY(!page.m_btnStart.isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(page.m_btnStart.text(), QString("Start"));
        QVERIFY(page.m_btnStart.isEnabled());
        QVERIFY(!host.IsOperationInProgress());
        QCOMPARE(page.Result().stats.dMinRead, 0.0);
        QVERIFY(page.Result().bStopped);
        QCOMPARE(host.LogWithIcons().last(), "1|" + QString(kSpeedStoppedLine));
        // The means in the log are over what was measured, not over the unreached rest.
        QCOMPARE(host.m_log
                     .filter(QRegularExpression("^Full range test \\(MB = 1048576 bytes\\) over the \\d+ "
                                                "of \\d+ MiB measured: mean read "))
                     .size(),
                 1);
        QCOMPARE(page.m_lblProgress.text(), QString(kSpeedStoppedLine));
        QCOMPARE(DeviceHash(loop.Node()), strBefore);
    }

    // File mode on a mounted file system: declining the unmount skips the range test and says so.
    void DecliningTheUnmountSkipsTheRangeTest() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 40ull << 20));
        CLoopDevice loop;
        CMountedPartition card;
        QVERIFY2(card.Create(loop, strImage, dir.File("mnt")), card.Error().c_str());
        const std::string strMount = card.MountPoint();

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.OnStart();
        QTRY_COMPARE(CaptionsAndTexts(boxes).size(), 1);
        QVERIFY(CaptionsAndTexts(boxes)[0].startsWith("Confirm|The full range test writes raw sectors"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QVERIFY(host.m_log.size() >= 1);
        QVERIFY(host.LogWithIcons()[0].startsWith("1|The full range test will not run: " +
                                                  QString::fromStdString(strMount)));
        // Nothing else warns, and nothing claims a range test.
        QCOMPARE(host.m_icons.count(CPageHost::LogInfo), host.m_log.size() - 1);
        QVERIFY(host.m_log.filter("Full range").isEmpty());
        QCOMPARE(host.m_log.last(), QString("Speed test finished."));
        QVERIFY(page.m_dPacketResults.Read(0) > 0.0);
        QVERIFY(!page.m_param.pRangeRead);
        QCOMPARE(GetDiskMounts(loop.Node()).size(), size_t(1));
        QVERIFY(!Exists(strMount + "/TMP.DAT"));
    }

    // File mode without a mounted file system: an unformatted disk is offered a format, one whose
    // file system is only not mounted is told so; neither starts, asks to unmount or writes.
    void FileModeNeedsAMountedFileSystem() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        CLoopDevice loop;
        const std::string strWhyNot = AttachRandomCard(dir, 40, loop);
        QVERIFY2(strWhyNot.empty(), strWhyNot.c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::Yes});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.OnStart();
        QTRY_VERIFY(!page.IsRunning());
        QCOMPARE(DeviceHash(loop.Node()), strBefore);
        QCOMPARE(RunCommand({"mkfs.ext4", "-q", "-F", loop.Node()}), 0);
        page.OnStart();
        QTRY_VERIFY(!page.IsRunning());
        QCOMPARE(CaptionsAndTexts(boxes),
                 QStringList({"Probelm|Disk may be unformatted, would you like to format now?",
                              "Vornik|The card's file system is not mounted, so the test through TMP.DAT "
                              "cannot run. Mount it, or use Force Direct Access."}));
        QCOMPARE(boxes.m_requests[0].buttons,
                 QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
        QCOMPARE(boxes.m_requests[0].eIcon, QMessageBox::Warning);
        // Each refused start was busy only while its start step looked at the disk.
        QCOMPARE(host.m_states, (QList<bool>{true, false, true, false}));
        QVERIFY(host.m_log.isEmpty());
        QCOMPARE(host.m_nDiskChanged, 0);
    }

    // Direct mode on a mounted disk: declining the unmount starts nothing and leaves the mount.
    void DecliningTheUnmountRefusesADirectRun() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 40ull << 20));
        CLoopDevice loop;
        CMountedPartition card;
        QVERIFY2(card.Create(loop, strImage, dir.File("mnt")), card.Error().c_str());
        const QString strMount = QString::fromStdString(card.MountPoint());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget.dMinSeconds = kPacketSeconds;
        page.m_bDirect = 1; // as if "Force Direct Access" had been confirmed
        page.OnStart();
        QTRY_VERIFY(!page.IsRunning());
        QCOMPARE(CaptionsAndTexts(boxes), QStringList({"Confirm|The test writes raw sectors of " +
                                                       QString::fromStdString(loop.Node()) +
                                                       " (40.00 MB). Unmount " + strMount + " first?"}));
        QCOMPARE(boxes.m_requests[0].eIcon, QMessageBox::Question);
        QCOMPARE(host.LogWithIcons(),
                 QStringList({"1|Speed test not started: " + strMount + " stays mounted."}));
        QCOMPARE(host.m_states, (QList<bool>{true, false}));
        QCOMPARE(host.m_nDiskChanged, 0);
        QCOMPARE(GetDiskMounts(loop.Node()).size(), size_t(1));
    }

    // However a run ends, the page comes back idle: its worker joined, the busy state cleared,
    // Start enabled and saying Start, and the next run starts.
    void everyRunEndsIdle_data() {
        QTest::addColumn<int>("eEnd");
        QTest::addColumn<QString>("strLastLog"); // "icon|text" the log ends with (a prefix)
        QTest::newRow("finished") << int(kFinished) << QStringLiteral("0|Speed test finished.");
        QTest::newRow("stopped by the user") << int(kStoppedByUser) << "1|" + QString(kSpeedStoppedLine);
        QTest::newRow("card vanished")
            << int(kVanished) << QStringLiteral("2|The card stopped responding at sector ");
        QTest::newRow("start refused") << int(kStartRefused) << QString();
        QTest::newRow("start failed")
            << int(kStartFailed) << QStringLiteral("2|Error occurred while testing, code ");
    }
    void everyRunEndsIdle() {
        QFETCH(int, eEnd);
        QFETCH(QString, strLastLog);
        std::unique_ptr<CFaultDisk> pRig;
        QString strDrive = QStringLiteral("/nonexistent/card.img");
        if (eEnd != kStartRefused) {
            VORNIK_QREQUIRE(FuseUnavailableReason());
            // 16 MiB; the packet test works in the first 4 MiB, then every MiB is read and written
            // back: about 21 MiB of packets, then 2 MiB per range position.
            FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(16 << 20);
            if (eEnd == kStoppedByUser)
                config.Slow(8192, (16 << 11) - 1, 300000); // the range test's last 12 MiB are slow
            else if (eEnd == kVanished)
                config.VanishAfterMiB(21 + 2 * 5);
            pRig = std::make_unique<CFaultDisk>(config);
            QVERIFY2(pRig->Start(), pRig->Error().c_str());
            strDrive = QString::fromStdString(pRig->Node());
        }
        int fdHeld = -1; // holds the disk as another program would
        if (eEnd == kStartFailed) {
            fdHeld = ::open(pRig->Node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            QVERIFY2(fdHeld >= 0, std::strerror(errno));
        }
        struct CClose {
            int fd;
            ~CClose() {
                if (fd >= 0)
                    ::close(fd);
            }
        } closeHeld{fdHeld};

        CFakeHost host;
        host.m_strDrive = strDrive;
        CBoxAnswerer boxes({QMessageBox::No});
        CCardSpeedDlg page(&host);
        page.m_packetBudget = {0.0, 0}; // one pass per packet size
        page.m_bDirect = 1;             // nothing is mounted on the rig
        page.OnStart();
        QVERIFY(page.IsRunning());
        QVERIFY(host.IsOperationInProgress());
        QCOMPARE(page.m_btnStart.text(), QStringLiteral("Stop"));
        if (eEnd == kStoppedByUser) {
            QTRY_VERIFY_WITH_TIMEOUT(page.m_lblProgress.text().startsWith("Full range test: ") &&
                                         page.m_chartRange.ReadSeries()->count() > 0,
                                     30000);
            page.OnStart(); // Stop
            QCOMPARE(page.RunState(), ERunState::Stopping);
            QCOMPARE(page.m_btnStart.text(), QStringLiteral("Stopping"));
            QVERIFY(!page.m_btnStart.isEnabled());
            page.OnStart(); // a second press does nothing
            QCOMPARE(page.RunState(), ERunState::Stopping);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(page.RunState() == ERunState::Idle, qPrintable(host.m_log.join('\n')),
                                  30000);
        QVERIFY(!page.IsRunning());
        QVERIFY(!page.IsWorkerRunning());
        QVERIFY(!host.IsOperationInProgress());
        QVERIFY(!host.m_states.isEmpty() && host.m_states.first());
        QVERIFY(page.m_btnStart.isEnabled());
        QCOMPARE(page.m_btnStart.text(), QStringLiteral("Start"));
        if (eEnd == kStartRefused) {
            QVERIFY(host.m_log.isEmpty());
            QCOMPARE(CaptionsAndTexts(boxes),
                     QStringList({"Vornik|No flash card was inserted into card reader, please insert one "
                                  "and try again."}));
            QCOMPARE(host.m_nDiskChanged, 0);
        } else {
            QVERIFY2(host.LogWithIcons().last().startsWith(strLastLog), qPrintable(host.m_log.join('\n')));
            QCOMPARE(page.Result().bStopped, eEnd == kStoppedByUser);
            QCOMPARE(host.m_nDiskChanged, 1);
            QVERIFY(boxes.m_requests.isEmpty());
        }

        // Nothing holds the page: the next run starts, and is stopped at once.
        host.m_strDrive = QStringLiteral("/nonexistent/card.img");
        page.OnStart();
        QVERIFY(page.IsRunning());
        QTRY_VERIFY_WITH_TIMEOUT(page.RunState() == ERunState::Idle, 30000);
        QVERIFY(!page.IsWorkerRunning());
        QVERIFY(!host.IsOperationInProgress());
    }
};

QTEST_MAIN(SpeedPageTest)
#include "SpeedPageTest.moc"
