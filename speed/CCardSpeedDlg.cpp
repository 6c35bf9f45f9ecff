#include "speed/CCardSpeedDlg.h"

#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "speed/SpeedCharts.h"
#include "speed/SpeedReport.h"
#include "speed/SpeedStart.h"
#include "speed/SpeedStatistics.h"
#include "ui/CBoxAsker.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <chrono>
#include <cstring>
#include <functional>

namespace {

const QString kAppCaption = QStringLiteral("Vornik");

} // namespace

// Carries the worker's events to the page. Each event runs on the UI thread while the worker
// waits for it, as the page reads the results only then. Range steps are passed on at most ten
// times a second (and always the last one), so a large medium does not flood the UI thread. The
// wait ends early when the page goes away, so closing never deadlocks on a waiting worker.
class CCardSpeedDlg::CReceiver : public CSpeedTestReceiver {
  public:
    explicit CReceiver(CCardSpeedDlg* pPage) : m_pPage(pPage) {}

    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        if (eKind == RangeDone) {
            auto now = std::chrono::steady_clock::now();
            bool bLast = nIndex + 1 >= m_pPage->m_param.nRangeCount;
            if (!bLast && now - m_lastRange < std::chrono::milliseconds(100))
                return;
            m_lastRange = now;
        }
        CallOnUi([this, eKind] { m_pPage->OnSpeedProgress(eKind); });
    }
    void OnSpeedDone(uint32_t nCode) override {
        CallOnUi([this, nCode] { m_pPage->OnSpeedDone(nCode); });
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
        m_cv.notify_all();
    }

  private:
    void CallOnUi(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bClosing)
            return;
        const uint64_t nTicket = ++m_nPosted;
        QMetaObject::invokeMethod(
            m_pPage,
            [this, fn, nTicket] {
                fn();
                std::lock_guard<std::mutex> done(m_mutex);
                m_nHandled = nTicket;
                m_cv.notify_all();
            },
            Qt::QueuedConnection);
        m_cv.wait(lock, [&] { return m_nHandled >= nTicket || m_bClosing; });
    }

    CCardSpeedDlg* m_pPage;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nPosted = 0;
    uint64_t m_nHandled = 0;
    bool m_bClosing = false;
    std::chrono::steady_clock::time_point m_lastRange{};
};

CCardSpeedDlg::CCardSpeedDlg(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent) {
    m_btnStart.setText(QStringLiteral("Start"));
    m_chkDirect.setText(QStringLiteral("Force Direct Access"));
    m_lblTitle.setText(QStringLiteral("Title:"));
    m_btnExport.setText(QStringLiteral("Export..."));
    m_chartPacket.setMinimumSize(300, 120);
    m_chartRange.setMinimumSize(300, 120);

    auto* pRow = new QHBoxLayout;
    pRow->addWidget(&m_btnStart);
    pRow->addSpacing(8);
    pRow->addWidget(&m_chkDirect);
    pRow->addSpacing(8);
    pRow->addWidget(&m_lblTitle);
    pRow->addWidget(&m_editTitle);
    pRow->addStretch(1);
    pRow->addWidget(&m_btnExport);
    m_boxClasses.setTitle(QStringLiteral("Card Class Estimate"));
    m_chkClasses.setText(QStringLiteral("Measure random 4 KiB IOPS and judge the card classes (C, U, V, A)"));
    m_lblClasses.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_lblClasses.setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblClasses.setWordWrap(true);
    auto* pBoxLayout = new QVBoxLayout(&m_boxClasses);
    pBoxLayout->addWidget(&m_chkClasses);
    pBoxLayout->addWidget(&m_lblClasses);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_chartPacket, 84);
    pLayout->addWidget(&m_chartRange, 86);
    pLayout->addLayout(pRow);
    pLayout->addWidget(&m_boxClasses);

    connect(&m_btnStart, &QPushButton::clicked, this, &CCardSpeedDlg::OnStart);
    connect(&m_chkDirect, &QCheckBox::clicked, this, &CCardSpeedDlg::OnForceDirectAccess);
    connect(&m_btnExport, &QPushButton::clicked, this, &CCardSpeedDlg::OnExport);
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, &CCardSpeedDlg::OnStopTimeout);

    SetupCharts();
    UpdateRangeChart();
    m_btnStart.SetBitmap(IDB_START);
    m_btnExport.SetBitmap(IDB_EXPORT);
    m_editTitle.setText(QStringLiteral("Default Card"));
}

CCardSpeedDlg::~CCardSpeedDlg() {
    if (m_worker.joinable()) {
        m_pControl->RequestStop();
        m_pReceiver->Close();
        m_worker.join();
    }
}

void CCardSpeedDlg::JoinWorker() {
    // Called only after the worker's last event: it has returned or is about to.
    if (m_worker.joinable())
        m_worker.join();
}

void CCardSpeedDlg::SetupCharts() {
    SetupRangeChart(m_chartRange, 0);
    m_chartRange.SetMouseInteraction(false);
    SetupPacketChart(m_chartPacket);
}

void CCardSpeedDlg::UpdatePacketChart() {
    ::UpdatePacketChart(m_chartPacket, m_dPacketResults);
}

void CCardSpeedDlg::UpdateRangeChart() {
    m_chartRange.SetMouseInteraction(true);
    const uint32_t nCount = m_param.pRangeRead ? m_param.nRangeArrayCount : 0;
    m_chartRange.SetCurves(m_param.pRangeRead.get(), m_param.pRangeWrite.get(), nCount, m_nMediumMiB);
}

std::string CCardSpeedDlg::SelectedDisk() const {
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    return strDrive.isEmpty() ? std::string() : GetWholeDisk(strDrive.toStdString());
}

void CCardSpeedDlg::OnDriveChanged() {
    m_nMediumMiB = GetMediumMiB(SelectedDisk());
    m_chartRange.SetAxisMarker(Qt::Horizontal, m_nMediumMiB / 2, QColor(255, 0, 0));
    UpdateRangeChart();
}

int CCardSpeedDlg::GetUsedSpaceMiB() const {
    uint64_t nTotal = 0, nFree = 0;
    const std::string strDisk = SelectedDisk();
    if (strDisk.empty() || !GetFilesystemUsage(strDisk, nTotal, nFree))
        return 0;
    return static_cast<int>(double(nTotal - nFree) / double(kMiB));
}

void CCardSpeedDlg::OnForceDirectAccess() {
    if (m_chkDirect.isChecked() && GetUsedSpaceMiB() > 0) {
        auto eAnswer = ShowMessageBox(
            this,
            QStringLiteral(
                "Warning: Direct disk access MAY damage the data stored on card, do you wish to continue?"),
            QStringLiteral("Confirm"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
        m_bDirect = eAnswer == QMessageBox::Yes ? 1 : 0;
        if (!m_bDirect)
            m_chkDirect.setChecked(false);
        return;
    }
    m_bDirect = m_chkDirect.isChecked() ? 1 : 0;
}

void CCardSpeedDlg::OnStart() {
    if (Host() && Host()->IsOperationInProgress()) {
        if (m_eRunState != ERunState::Running)
            return; // another page's operation, or this one's stop already asked for
        // Stop: the worker ends at its next check point and its done event resets the page.
        m_pControl->RequestStop();
        m_eRunState = ERunState::Stopping;
        m_btnStart.setText(QStringLiteral("Stopping"));
        m_btnStart.setEnabled(false);
        m_stopTimer.start(3000);
        return;
    }
    // A worker whose stop wait ran out is still winding down: it must end before another starts.
    if (m_eRunState != ERunState::Idle)
        return;

    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    SPEED_START_OPTIONS options;
    options.bDirect = m_bDirect != 0;
    options.bRandomIo = m_chkClasses.isChecked();
    options.randomIo = m_randomIo;
    CBoxAsker asker(this);
    const SPEED_START start = StartSpeedRun(strDrive.toStdString(), options, asker);
    if (start.eRefusal == SPEED_READY || start.eRefusal == SPEED_MOUNTS_KEPT)
        m_nMediumMiB = start.nMediumMiB;
    switch (start.eRefusal) {
    case SPEED_READY:
        break;
    case SPEED_NO_DRIVE:
        ShowMessageBox(this, QStringLiteral("No USB card reader connected, test cannot be performed."),
                       kAppCaption, QMessageBox::Warning);
        return;
    case SPEED_NO_CARD:
        ShowMessageBox(
            this,
            QStringLiteral("No flash card was inserted into card reader, please insert one and try again."),
            kAppCaption, QMessageBox::Warning);
        return;
    case SPEED_UNFORMATTED:
        ShowMessageBox(this, QStringLiteral("Disk may be unformatted, would you like to format now?"),
                       QStringLiteral("Probelm"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
        return;
    case SPEED_NOT_MOUNTED:
        ShowMessageBox(
            this,
            QStringLiteral("The card's file system is not mounted, so the test through TMP.DAT cannot "
                           "run. Mount it, or use Force Direct Access."),
            kAppCaption, QMessageBox::Warning);
        return;
    case SPEED_MOUNTS_KEPT:
        Host()->AddLogLine(QStringLiteral("Speed test not started: %1 stays mounted.")
                               .arg(QString::fromStdString(start.strMounts)),
                           CPageHost::LogWarning);
        return;
    case SPEED_GUARDED:
        if (!start.bGuardDeclined)
            ShowMessageBox(this, QString::fromStdString(start.strGuard), kAppCaption, QMessageBox::Warning);
        Host()->AddLogLine(
            QStringLiteral("Speed test not started: %1").arg(QString::fromStdString(start.strGuard)),
            CPageHost::LogWarning);
        return;
    }
    if (!start.strNotice.empty())
        Host()->AddLogLine(QString::fromStdString(start.strNotice), CPageHost::LogWarning);

    JoinWorker();
    Host()->SetOperationState(true);
    m_bOwnsOperation = true;
    m_dPacketResults.Clear();
    UpdatePacketChart();
    start.FillParam(m_param, m_dPacketResults);
    m_pMedium = start.MakeMedium();
    m_pReceiver = std::make_unique<CReceiver>(this);
    m_pControl = std::make_unique<CRunControl>();
    m_eRunState = ERunState::Running;
    m_worker = std::thread([this] { SpeedTestThread(m_param, *m_pMedium, *m_pReceiver, *m_pControl); });
    m_btnStart.SetBitmap(IDB_STOP);
    m_btnStart.setText(QStringLiteral("Stop"));
}

void CCardSpeedDlg::OnSpeedProgress(int nKind) {
    if (nKind == CSpeedTestReceiver::PacketDone)
        UpdatePacketChart();
    else
        UpdateRangeChart();
    if (m_bOwnsOperation && m_eRunState == ERunState::Running)
        Host()->SetOperationState(true);
}

void CCardSpeedDlg::OnSpeedDone(uint32_t nCode) {
    m_eRunState = ERunState::Finished;
    m_stopTimer.stop();
    UpdatePacketChart();
    m_btnStart.SetBitmap(IDB_START);
    m_btnStart.setText(QStringLiteral("Start"));
    m_btnStart.setEnabled(true);
    // After a stop that timed out the busy state is no longer this page's to clear.
    if (m_bOwnsOperation)
        Host()->SetOperationState(false);
    m_bOwnsOperation = false;
    if (nCode > 1 && m_param.bVanished) {
        Host()->AddLogLine(QString::fromStdString(SpeedErrorText(m_param, nCode)), CPageHost::LogError);
    } else if (nCode > 1) {
        Host()->AddLogLine(QStringLiteral("Error occurred while testing, code %1").arg(nCode),
                           CPageHost::LogError);
        if (m_pMedium && !m_pMedium->LastError().empty())
            Host()->AddLogLine(QString::fromStdString(m_pMedium->LastError()), CPageHost::LogError);
        else if (m_param.nErrno)
            Host()->AddLogLine(QString::fromLocal8Bit(std::strerror(m_param.nErrno)), CPageHost::LogError);
    }
    if (!m_param.randomIoResult.strError.empty())
        Host()->AddLogLine(QString::fromStdString(m_param.randomIoResult.strError), CPageHost::LogError);
    ComputeStatistics();
    ShowClassVerdicts();
    UpdateRangeChart();
    // The run may have unmounted the disk and has written to it.
    Host()->NotifyDiskChanged();
    // The worker waits for this handler and then returns: it is joined right after. Posted last,
    // so nothing in this handler can let the join run while the worker still waits for it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            JoinWorker();
            m_eRunState = ERunState::Idle;
        },
        Qt::QueuedConnection);
}

void CCardSpeedDlg::OnStopTimeout() {
    // The worker has not ended yet (a transfer hangs): the page is idle again, and Start stays
    // refused until the worker's done event arrives.
    Host()->SetOperationState(false);
    m_bOwnsOperation = false;
    m_btnStart.setEnabled(true);
    m_btnStart.SetBitmap(IDB_START);
    m_btnStart.setText(QStringLiteral("Start"));
}

void CCardSpeedDlg::ComputeStatistics() {
    SPEED_STATISTICS s;
    if (ComputeSpeedStatistics(m_param.pRangeRead.get(), m_param.pRangeWrite.get(), m_param.nRangeArrayCount,
                               s))
        m_stats = s;
}

void CCardSpeedDlg::ShowClassVerdicts() {
    if (m_param.bRandomIo != 1)
        return;
    const SPEED_FIGURES& f = m_param.figures;
    m_figures = f;
    m_bHaveFigures = true;
    QStringList lines;
    lines << QString::fromUtf8(kClassEstimateNote);
    auto Iops = [](double d) { return d < 0 ? QStringLiteral("-") : QString::number(d, 'f', 0); };
    lines << QStringLiteral("Random 4 KiB IOPS: read %1 (QD1) %2 (QD32), write %3 (QD1) %4 (QD32)")
                 .arg(Iops(f.dReadIopsQ1), Iops(f.dReadIopsQ32), Iops(f.dWriteIopsQ1), Iops(f.dWriteIopsQ32));
    for (const std::string& strLine : FormatClassVerdicts(JudgeSpeedClasses(f)))
        lines << QString::fromStdString(strLine);
    m_lblClasses.setText(lines.join(QLatin1Char('\n')));
}

void CCardSpeedDlg::OnExport() {
    QFileDialog dialog(this, QStringLiteral("Save As"),
                       QString::fromStdString(ReportFileNameFromTitle(m_editTitle.text().toStdString())),
                       QStringLiteral("Html Files (*.html)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("html"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    WriteReport(dialog.selectedFiles().first());
}

bool CCardSpeedDlg::WriteReport(const QString& strPath) {
    SPEED_REPORT_FILES files;
    if (!GetSpeedReportFiles(strPath.toStdString(), files)) {
        ShowMessageBox(this, QStringLiteral("Result not saved: the file name must contain \".htm\"."),
                       kAppCaption, QMessageBox::Warning);
        return false;
    }
    const std::string strTitle = m_editTitle.text().toStdString();
    m_chartPacket.SaveAsBitmap(QString::fromStdString(files.strPacketImage));
    m_chartRange.SaveAsBitmap(QString::fromStdString(files.strRangeImage));
    int nErrno = 0;
    if (!WriteSpeedReportFile(strPath.toStdString(),
                              BuildSpeedReport(strTitle, files, m_dPacketResults, m_stats,
                                               m_bHaveFigures ? &m_figures : nullptr),
                              nErrno)) {
        ShowMessageBox(this,
                       QStringLiteral("%1 cannot be written: %2")
                           .arg(strPath, QString::fromLocal8Bit(std::strerror(nErrno))),
                       kAppCaption, QMessageBox::Critical);
        return false;
    }
    Host()->AddLogLine(QStringLiteral("Result saved."), CPageHost::LogInfo);
    return true;
}
