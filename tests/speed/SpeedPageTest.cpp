#include "device/Mounts.h"
#include "speed/CCardSpeedDlg.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/TestUtil.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"

#include <QLineSeries>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class CFakeHost : public CPageHost {
  public:
    QString GetSelectedDrive() const override { return m_strDrive; }
    void AddLogLine(const QString& strText, int nIcon) override {
        m_log << QString::number(nIcon) + ":" + strText;
    }
    int SetOperationState(bool bRunning) override {
        m_bBusy = bRunning;
        return 0;
    }
    bool IsOperationInProgress() const override { return m_bBusy; }
    void NotifyDiskChanged() override { ++m_nDiskChanged; }

    QString m_strDrive;
    QStringList m_log;
    bool m_bBusy = false;
    int m_nDiskChanged = 0;
};

// Records every message box and answers with m_eAnswer.
struct CBoxRecorder {
    CBoxRecorder() {
        SetMessageBoxHandler([this](const MESSAGE_BOX_REQUEST& r) {
            m_texts << r.strCaption + "|" + r.strText;
            return m_eAnswer;
        });
    }
    ~CBoxRecorder() { SetMessageBoxHandler({}); }
    QStringList m_texts;
    QMessageBox::StandardButton m_eAnswer = QMessageBox::No;
};

#define VORNIK_QREQUIRE_LOOP()                                                                               \
    do {                                                                                                     \
        const std::string strWhyNot_ = LoopUnavailableReason();                                              \
        if (!strWhyNot_.empty()) {                                                                           \
            if (DevicesRequired())                                                                           \
                QFAIL(("VORNIK_REQUIRE_DEVICES=1 but " + strWhyNot_).c_str());                               \
            QSKIP(strWhyNot_.c_str());                                                                       \
        }                                                                                                    \
    } while (0)

std::string DeviceHash(const std::string& strNode) {
    std::string strOut;
    RunCommand({"sh", "-c", "dd if='" + strNode + "' bs=1M iflag=direct status=none | sha256sum"}, &strOut);
    return strOut.substr(0, 64);
}

bool Exists(const std::string& strPath) {
    return ::access(strPath.c_str(), F_OK) == 0;
}

} // namespace

class SpeedPageTest : public QObject {
    Q_OBJECT
  private slots:
    void StartWithoutDriveOrMediumOnlySaysSo() {
        CFakeHost host;
        CBoxRecorder boxes;
        CCardSpeedDlg page(&host);
        QCOMPARE(page.m_editTitle.text(), QString("Default Card"));
        page.OnStart();
        host.m_strDrive = "/nonexistent/card.img";
        page.OnStart();
        QCOMPARE(boxes.m_texts,
                 QStringList({"Vornik|No USB card reader connected, test cannot be performed.",
                              "Vornik|No flash card was inserted into card reader, please insert one "
                              "and try again."}));
        QVERIFY(!page.IsRunning());
        QVERIFY(!host.m_bBusy);
        QVERIFY(host.m_log.isEmpty());
    }

    // Start on a loop device in direct mode: both charts fill, statistics follow, the export writes
    // its three files, and the medium keeps every byte.
    void DirectRunChartsStatisticsAndExport() {
        VORNIK_QREQUIRE_LOOP();
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QCOMPARE(RunCommand({"sh", "-c", "head -c 40M /dev/urandom > '" + strImage + "'"}), 0);
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxRecorder boxes;
        CCardSpeedDlg page(&host);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        QCOMPARE(page.m_nMediumMiB, 39);
        page.m_chkDirect.setChecked(true);
        page.OnForceDirectAccess(); // nothing mounted, nothing used: no question
        QCOMPARE(page.m_bDirect, uint8_t(1));
        page.OnStart();
        QVERIFY(page.IsRunning());
        QVERIFY(host.m_bBusy);
        QCOMPARE(page.m_btnStart.text(), QString("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QVERIFY(!host.m_bBusy);
        QCOMPARE(page.m_btnStart.text(), QString("Start"));
        QCOMPARE(host.m_nDiskChanged, 1); // the other pages read the disk again
        QVERIFY(boxes.m_texts.isEmpty());
        QVERIFY2(host.m_log.isEmpty(), qPrintable(host.m_log.join("; ")));
        for (int i = 0; i < 20; ++i)
            QVERIFY(page.m_dPacketResults[i] > 0.0);
        QCOMPARE(page.m_chartPacket.Values(0).at(9), page.m_dPacketResults[18]);
        QVERIFY(page.m_stats.dMinRead > 0.0 && page.m_stats.dMinRead <= page.m_stats.dAvgRead &&
                page.m_stats.dAvgRead <= page.m_stats.dMaxRead);
        QVERIFY(page.m_stats.dMinWrite > 0.0);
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
        QCOMPARE(host.m_log.last(), QString("0:Result saved."));

        // A name without ".htm" writes nothing and says so.
        QVERIFY(!page.WriteReport(QString::fromStdString(dir.File("other.txt"))));
        QVERIFY(!Exists(dir.File("other.txtdatapacket.bmp")));
        QCOMPARE(boxes.m_texts.size(), 1);
        QVERIFY(boxes.m_texts[0].contains("Result not saved"));
    }

    // Stop returns at once; the worker's done event brings the page back to idle, the medium is
    // unchanged and unmeasured positions count as 0.0.
    void StopDoesNotBlockAndKeepsTheMedium() {
        VORNIK_QREQUIRE_LOOP();
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QCOMPARE(RunCommand({"sh", "-c", "head -c 300M /dev/urandom > '" + strImage + "'"}), 0);
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        const std::string strBefore = DeviceHash(loop.Node());

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxRecorder boxes;
        CCardSpeedDlg page(&host);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.m_chkDirect.setChecked(true);
        page.OnForceDirectAccess();
        page.OnStart();
        QTRY_VERIFY_WITH_TIMEOUT(page.m_chartRange.ReadSeries()->count() > 0 &&
                                     page.m_chartRange.ReadSeries()->at(0).y() > 0.0,
                                 60000);
        page.OnStart(); // Stop
        QCOMPARE(page.m_btnStart.text(), QString("Stopping"));
        QVERIFY(!page.m_btnStart.isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QCOMPARE(page.m_btnStart.text(), QString("Start"));
        QVERIFY(page.m_btnStart.isEnabled());
        QVERIFY(!host.m_bBusy);
        QCOMPARE(page.m_stats.dMinRead, 0.0);
        QCOMPARE(DeviceHash(loop.Node()), strBefore);
    }

    // File mode on a mounted file system: declining the unmount skips the range test and says so.
    void DecliningTheUnmountSkipsTheRangeTest() {
        VORNIK_QREQUIRE_LOOP();
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 40ull << 20));
        CLoopDevice loop;
        CMountedPartition card;
        QVERIFY2(card.Create(loop, strImage, dir.File("mnt")), card.Error().c_str());
        const std::string strMount = card.MountPoint();

        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxRecorder boxes;
        boxes.m_eAnswer = QMessageBox::No;
        CCardSpeedDlg page(&host);
        page.PostDriveChanged();
        QCoreApplication::processEvents();
        page.OnStart();
        QCOMPARE(boxes.m_texts.size(), 1);
        QVERIFY(boxes.m_texts[0].startsWith("Confirm|The full range test writes raw sectors"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsRunning(), 60000);
        QVERIFY(host.m_log.size() >= 1);
        QVERIFY(host.m_log[0].startsWith("1:The full range test will not run: " +
                                         QString::fromStdString(strMount)));
        QCOMPARE(host.m_log.size(), 1);
        QVERIFY(page.m_dPacketResults[0] > 0.0);
        QVERIFY(!page.m_param.pRangeRead);
        QCOMPARE(GetDiskMounts(loop.Node()).size(), size_t(1));
        QVERIFY(!Exists(strMount + "/TMP.DAT"));
    }
};

QTEST_MAIN(SpeedPageTest)
#include "SpeedPageTest.moc"
