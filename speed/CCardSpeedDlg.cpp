#include "speed/CCardSpeedDlg.h"

#include "check/SessionResults.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "speed/SpeedCharts.h"
#include "speed/SpeedReport.h"
#include "speed/SpeedStart.h"
#include "speed/SpeedStatistics.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

const QString kAppCaption = QStringLiteral("Vornik");

} // namespace

// Carries the worker's events to the page. Each event runs on the UI thread while the worker
// waits for it, as the page reads the results only then. Range steps are passed on at most ten
// times a second (and always the last one), so a large medium does not flood the UI thread. The
// wait ends early when the page goes away, so closing never deadlocks on a waiting worker. The
// end of the run is not an event here: the worker's return closes the run (CPageRun).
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
    void OnSpeedDone(uint32_t nCode) override { m_nDoneCode = nCode; }
    uint32_t DoneCode() const { return m_nDoneCode; }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
        m_cv.notify_all();
    }
    // Runs fn on the UI thread and waits for it; false when the page is going away (fn may then
    // not have run).
    bool CallOnUi(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bClosing)
            return false;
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
        return !m_bClosing;
    }

  private:
    CCardSpeedDlg* m_pPage;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nPosted = 0;
    uint64_t m_nHandled = 0;
    bool m_bClosing = false;
    uint32_t m_nDoneCode = SPEED_DONE_OK; // worker side only
    std::chrono::steady_clock::time_point m_lastRange{};
};

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The class estimate as the page shows it: the figures the classes are judged on, then every
// class with its verdict, two to a row (speed and UHS classes on the left, video and application
// classes on the right), then the card's claims. What each class needs is in the tooltip.
QString ClassEstimateHtml(const SPEED_RESULT& r) {
    QString s = QStringLiteral("<p>%1</p>").arg(Q(kClassEstimateNote).toHtmlEscaped());
    s += QStringLiteral("<p>%1</p>").arg(Q(SustainedWriteLine(r.figures)).toHtmlEscaped());
    auto Iops = [&](int nTest) {
        return r.randomIo.Measured(nTest) ? QString::number(r.randomIo.dIops[nTest], 'f', 0)
                                          : QStringLiteral("not measured");
    };
    s += QStringLiteral("<p>Random 4 KiB IOPS, read/write: QD1 %1/%2, QD32 %3/%4</p>")
             .arg(Iops(RIO_READ_Q1), Iops(RIO_WRITE_Q1), Iops(RIO_READ_Q32), Iops(RIO_WRITE_Q32));
    auto Cell = [](const CLASS_VERDICT& v) {
        const QString strVerdict = !v.bMeasured ? QStringLiteral("not measured")
                                   : v.bMeets   ? QStringLiteral("meets")
                                                : QStringLiteral("<b>does not meet</b>");
        return QStringLiteral("<td><b>%1</b>&nbsp;</td><td>%2</td>")
            .arg(Q(v.strClass).toHtmlEscaped(), strVerdict);
    };
    std::vector<const CLASS_VERDICT*> left, right;
    for (const CLASS_VERDICT& v : r.verdicts)
        (v.strClass[0] == 'C' || v.strClass[0] == 'U' ? left : right).push_back(&v);
    s += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">");
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        s += QStringLiteral("<tr>");
        s += i < left.size() ? Cell(*left[i]) : QStringLiteral("<td></td><td></td>");
        s += QStringLiteral("<td>&nbsp;&nbsp;&nbsp;&nbsp;</td>");
        s += i < right.size() ? Cell(*right[i]) : QStringLiteral("<td></td><td></td>");
        s += QStringLiteral("</tr>");
    }
    s += QStringLiteral("</table>");
    for (const std::string& strLine : r.claimLines)
        s += QStringLiteral("<p>%1</p>").arg(Q(strLine).toHtmlEscaped());
    return s;
}

// The verdicts with every figure beside its threshold, as the command line prints them.
QString ClassEstimateToolTip(const SPEED_RESULT& r) {
    QStringList lines;
    for (const std::string& strLine : FormatClassVerdicts(r.verdicts))
        lines << Q(strLine);
    return lines.join(QLatin1Char('\n'));
}

// The largest estimate the box may have to hold: every figure, a shortfall wherever one can be,
// and the claims of a card that names its classes.
SPEED_RESULT LargestClassEstimate() {
    SPEED_RESULT r;
    r.bRandomIo = r.bClasses = true;
    r.figures.dSeqWriteMean = 88888.88;
    r.figures.dSeqWriteMin = 88888.88;
    for (int t = 0; t < RIO_TEST_COUNT; ++t)
        r.randomIo.dIops[t] = 88888.0;
    r.verdicts = JudgeSpeedClasses(SPEED_FIGURES{});
    for (CLASS_VERDICT& v : r.verdicts)
        v.bMeasured = true;
    r.claimLines = {"The card claims C10 U3 V30 A2; measured sequential write 88.88 MB/s (slowest 4 MiB): "
                    "below U3 (30 MB/s), V30 (30 MB/s), V60 (60 MB/s)",
                    "The card claims A2; measured random 4 KiB write (QD32) 8888 IOPS: below A2 (2000 IOPS)"};
    return r;
}

} // namespace

CCardSpeedDlg::CCardSpeedDlg(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent), m_run(this) {
    m_btnStart.setText(QStringLiteral("Start"));
    m_chkDirect.setText(QStringLiteral("Force Direct Access"));
    m_lblTitle.setText(QStringLiteral("Title:"));
    m_btnExport.setText(QStringLiteral("Export..."));
    m_chartPacket.setMinimumSize(300, 120);
    m_chartRange.setMinimumSize(300, 120);
    m_progress.setRange(0, 100);
    m_progress.setValue(0);
    m_progress.setTextVisible(false);
    m_progress.setFixedHeight(fontMetrics().height() - 2);
    // Room for the longest line either label says, fixed, so that no text ever widens the page.
    for (auto [pLabel, pszLongest] :
         {std::pair<QLabel*, const char*>{&m_lblProgress,
                                          "Full range test: 1048576 of 1048576 MiB done (100%)"},
          {&m_lblTime, "Elapsed 100:00:00, remaining about 100:00:00"}}) {
        pLabel->setMinimumWidth(fontMetrics().horizontalAdvance(QString::fromLatin1(pszLongest)) + 4);
        pLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    m_lblTime.setAlignment(Qt::AlignRight | Qt::AlignVCenter);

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
    m_chkClasses.setText(QStringLiteral("Estimate the card classes"));
    m_chkClasses.setToolTip(QStringLiteral("The next run also measures random 4 KiB transfers (IOPS) and "
                                           "judges the card classes C, U, V and A"));
    m_lblClasses.setTextFormat(Qt::RichText);
    m_lblClasses.setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblClasses.setWordWrap(true);
    m_lblClasses.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lblClasses.setContentsMargins(2, 2, 2, 2);
    // The box is as wide as a class row and as high as the largest estimate at that width; the
    // scroll area keeps any text the fonts make larger from growing the page.
    QFont bold = font();
    bold.setBold(true);
    const int nBoxWidth = 2 * QFontMetrics(bold).horizontalAdvance(QStringLiteral("V90 does not meet")) +
                          4 * fontMetrics().height();
    m_lblClasses.setText(ClassEstimateHtml(LargestClassEstimate()));
    m_lblClasses.setFixedWidth(nBoxWidth);
    const int nFullHeight = m_lblClasses.heightForWidth(nBoxWidth);
    m_lblClasses.setMinimumHeight(nFullHeight);
    m_lblClasses.setText(QStringLiteral("No estimate yet: check the box above, then Start."));
    m_scrollClasses.setWidget(&m_lblClasses);
    m_scrollClasses.setWidgetResizable(true);
    m_scrollClasses.setFrameShape(QFrame::NoFrame);
    m_scrollClasses.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollClasses.setFixedWidth(nBoxWidth + m_scrollClasses.verticalScrollBar()->sizeHint().width());
    m_scrollClasses.setMinimumHeight(nFullHeight);
    m_scrollClasses.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* pBoxLayout = new QVBoxLayout(&m_boxClasses);
    pBoxLayout->addWidget(&m_chkClasses);
    pBoxLayout->addWidget(&m_scrollClasses, 1);

    auto* pCharts = new QVBoxLayout;
    pCharts->addWidget(&m_chartPacket, 84);
    pCharts->addWidget(&m_chartRange, 86);
    auto* pTop = new QHBoxLayout;
    pTop->addLayout(pCharts, 1);
    pTop->addWidget(&m_boxClasses);
    auto* pProgressRow = new QHBoxLayout;
    pProgressRow->addWidget(&m_lblProgress);
    pProgressRow->addStretch(1);
    pProgressRow->addWidget(&m_lblTime);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop, 1);
    pLayout->addLayout(pProgressRow);
    pLayout->addWidget(&m_progress);
    pLayout->addLayout(pRow);

    connect(&m_btnStart, &QPushButton::clicked, this, &CCardSpeedDlg::OnStart);
    connect(&m_chkDirect, &QCheckBox::clicked, this, &CCardSpeedDlg::OnForceDirectAccess);
    connect(&m_btnExport, &QPushButton::clicked, this, &CCardSpeedDlg::OnExport);
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, &CCardSpeedDlg::OnStopTimeout);
    m_run.m_fnStateChanged = [this](ERunState eState) { OnRunState(eState); };

    SetupCharts();
    UpdateRangeChart();
    m_btnStart.SetBitmap(IDB_START);
    m_btnExport.SetBitmap(IDB_EXPORT);
    m_editTitle.setText(QStringLiteral("Default Card"));
}

CCardSpeedDlg::~CCardSpeedDlg() {
    // A worker waiting for the page to handle an event is let go first, then the run is stopped
    // and joined before anything it uses goes.
    if (m_pReceiver)
        m_pReceiver->Close();
    m_run.Abandon();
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
    if (!m_run.IsIdle()) {
        // Stop: the worker ends at its next check point and its return resets the page. A run
        // already stopping is left to end.
        m_run.RequestStop();
        return;
    }
    if (Host() && Host()->IsOperationInProgress())
        return; // another page's operation

    const std::string strDrive = Host() ? Host()->GetSelectedDrive().toStdString() : std::string();
    SPEED_START_OPTIONS options;
    options.bDirect = m_bDirect != 0;
    options.bRandomIo = m_chkClasses.isChecked();
    options.randomIo = m_randomIo;
    options.packetBudget = m_packetBudget;
    m_bClassesAsked = options.bRandomIo;
    m_pRunTime.reset();
    m_pReceiver = std::make_unique<CReceiver>(this);
    // The start step looks at the disk and may put a journal back, so it runs on the worker and
    // asks through the run's asker; the page takes up the run's parameters while the worker waits.
    auto fnWork = [this, strDrive, options,
                   pReceiver = m_pReceiver.get()](CPageRun::CWorker& worker) -> CPageRun::Closing {
        SPEED_START start = StartSpeedRun(strDrive, options, worker.Asker());
        if (!start.Ready())
            return [this, start] { OnStartRefused(start); };
        std::unique_ptr<CDiskSpeedMedium> pMedium = start.MakeMedium();
        if (!pReceiver->CallOnUi([this, start] { OnRunStarted(start); }))
            return {};
        worker.SetRunning();
        SpeedTestThread(m_param, *pMedium, *pReceiver, worker.Control());
        std::string strMediumError = pMedium->LastError();
        // Closed before the page hears of the end: the other pages read the disk again then.
        pMedium.reset();
        return [this, nCode = pReceiver->DoneCode(), strMediumError] { OnSpeedDone(nCode, strMediumError); };
    };
    m_run.Start(fnWork, *m_pRunClock, 250, [this] { OnProgressTimer(); });
}

void CCardSpeedDlg::OnRunState(ERunState eState) {
    switch (eState) {
    case ERunState::Starting:
        Host()->SetOperationState(true);
        m_bOwnsOperation = true;
        m_btnStart.SetBitmap(IDB_STOP);
        m_btnStart.setText(QStringLiteral("Stop"));
        m_btnStart.setEnabled(true);
        break;
    case ERunState::Stopping:
        m_btnStart.setText(QStringLiteral("Stopping"));
        m_btnStart.setEnabled(false);
        m_stopTimer.start(3000);
        break;
    case ERunState::Finished:
        // Whatever ended the run, the page is usable again before its closing words are given.
        m_stopTimer.stop();
        m_btnStart.SetBitmap(IDB_START);
        m_btnStart.setText(QStringLiteral("Start"));
        m_btnStart.setEnabled(true);
        if (m_bOwnsOperation)
            Host()->SetOperationState(false);
        m_bOwnsOperation = false;
        break;
    case ERunState::Running:
    case ERunState::Idle:
        break;
    }
}

void CCardSpeedDlg::OnStartRefused(const SPEED_START& start) {
    if (start.eRefusal == SPEED_MOUNTS_KEPT)
        m_nMediumMiB = start.nMediumMiB;
    switch (start.eRefusal) {
    case SPEED_READY:
        break;
    case SPEED_NO_DRIVE:
        ShowMessageBox(this, QStringLiteral("No USB card reader connected, test cannot be performed."),
                       kAppCaption, QMessageBox::Warning);
        break;
    case SPEED_NO_CARD:
        ShowMessageBox(
            this,
            QStringLiteral("No flash card was inserted into card reader, please insert one and try again."),
            kAppCaption, QMessageBox::Warning);
        break;
    case SPEED_UNFORMATTED:
        ShowMessageBox(this, QStringLiteral("Disk may be unformatted, would you like to format now?"),
                       QStringLiteral("Probelm"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
        break;
    case SPEED_NOT_MOUNTED:
        ShowMessageBox(
            this,
            QStringLiteral("The card's file system is not mounted, so the test through TMP.DAT cannot "
                           "run. Mount it, or use Force Direct Access."),
            kAppCaption, QMessageBox::Warning);
        break;
    case SPEED_MOUNTS_KEPT:
        Host()->AddLogLine(QStringLiteral("Speed test not started: %1 stays mounted.")
                               .arg(QString::fromStdString(start.strMounts)),
                           CPageHost::LogWarning);
        break;
    case SPEED_GUARDED:
        if (!start.bGuardDeclined)
            ShowMessageBox(this, QString::fromStdString(start.strGuard), kAppCaption, QMessageBox::Warning);
        Host()->AddLogLine(
            QStringLiteral("Speed test not started: %1").arg(QString::fromStdString(start.strGuard)),
            CPageHost::LogWarning);
        break;
    }
}

void CCardSpeedDlg::OnRunStarted(const SPEED_START& start) {
    m_nMediumMiB = start.nMediumMiB;
    if (!start.strNotice.empty())
        Host()->AddLogLine(QString::fromStdString(start.strNotice), CPageHost::LogWarning);
    m_dPacketResults.Clear();
    m_result.packets.Clear();
    UpdatePacketChart();
    start.FillParam(m_param, m_dPacketResults);
    m_pRunTime = std::make_unique<CSpeedRunTime>(m_run.Control()->Clock());
    Host()->AddLogLine(QStringLiteral("Speed test started on %1 (%2).")
                           .arg(Q(start.strDisk), start.bDirect ? QStringLiteral("direct access")
                                                                : QStringLiteral("through TMP.DAT")),
                       CPageHost::LogInfo);
    m_progress.setValue(0);
    OnProgressTimer();
}

void CCardSpeedDlg::OnProgressTimer() {
    if (!m_run.Control() || !m_pRunTime)
        return;
    const RUN_PROGRESS& progress = m_run.Control()->Progress();
    if (progress.nAction == SPEED_ACTION_IDLE)
        return; // the run has ended: its last words stay until it closes
    m_pRunTime->Update(progress, m_param.nRangeCount);
    m_lblProgress.setText(Q(SpeedProgressText(progress, m_param.nRangeCount)));
    m_progress.setValue(progress.nPercent);
    m_lblTime.setText(Q(m_pRunTime->Text()));
}

void CCardSpeedDlg::OnSpeedProgress(int nKind) {
    if (nKind == CSpeedTestReceiver::PacketDone) {
        UpdatePacketChart();
        m_result.packets = m_dPacketResults; // an export during the run shows the sizes so far
    } else {
        UpdateRangeChart();
    }
    if (m_bOwnsOperation && m_run.State() != ERunState::Stopping)
        Host()->SetOperationState(true);
}

void CCardSpeedDlg::OnSpeedDone(uint32_t nCode, const std::string& strMediumError) {
    // The time line keeps the run's whole length; the progress line says how it ended.
    CRunControl* pControl = m_run.Control();
    if (m_pRunTime && pControl) {
        m_pRunTime->Update(pControl->Progress(), m_param.nRangeCount);
        m_lblTime.setText(Q(m_pRunTime->Text()));
    }
    const bool bStopped = pControl && pControl->StopRequested();
    const SPEED_RESULT result =
        MakeSpeedResult(m_param, nCode, bStopped, m_bClassesAsked, m_nMediumMiB, strMediumError);
    ShowResult(result);
    RecordSpeedSession(m_param.strDrive, result); // for the card's certificate
    for (const std::string& strLine : SpeedLogLines(result))
        Host()->AddLogLine(Q(strLine), CPageHost::LogInfo);
    Host()->AddLogLine(Q(SpeedEndLine(result)), !result.strError.empty() ? CPageHost::LogError
                                                : bStopped               ? CPageHost::LogWarning
                                                                         : CPageHost::LogInfo);
    // The run may have unmounted the disk and has written to it.
    Host()->NotifyDiskChanged();
}

void CCardSpeedDlg::ShowResult(const SPEED_RESULT& result) {
    m_result = result;
    m_bHaveResult = true;
    m_dPacketResults = result.packets;
    UpdatePacketChart();
    m_chartRange.SetMouseInteraction(true);
    if (result.bHaveRange && result.nMediumMiB > 0 && result.nMediumMiB != m_nMediumMiB) {
        m_nMediumMiB = result.nMediumMiB;
        m_chartRange.SetAxisMarker(Qt::Horizontal, m_nMediumMiB / 2, QColor(255, 0, 0));
    }
    m_chartRange.SetCurves(result.rangeRead.data(), result.rangeWrite.data(),
                           static_cast<uint32_t>(result.rangeRead.size()), m_nMediumMiB);
    // The error's own words, which may be long, are in the log.
    m_lblProgress.setText(!result.strError.empty()
                              ? QStringLiteral("Speed test ended with an error: see the event log.")
                              : Q(SpeedEndLine(result)));
    if (result.strError.empty() && !result.bStopped)
        m_progress.setValue(100);
    if (result.bClasses) {
        m_lblClasses.setText(ClassEstimateHtml(result));
        m_lblClasses.setToolTip(ClassEstimateToolTip(result));
    }
}

void CCardSpeedDlg::OnStopTimeout() {
    // The worker has not ended yet (a transfer hangs): the rest of the window is free again, but
    // the page stays stopping, and refuses a new run, until the worker has returned.
    if (m_run.State() != ERunState::Stopping)
        return;
    if (m_bOwnsOperation)
        Host()->SetOperationState(false);
    m_bOwnsOperation = false;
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
    // Drawn off-screen at the report's size, as the command line draws them for the same record:
    // the picture never depends on how large the window is.
    const SPEED_RESULT& r = m_result;
    SaveSpeedReportImages(files, r.packets, r.rangeRead.data(), r.rangeWrite.data(),
                          static_cast<uint32_t>(r.rangeRead.size()),
                          r.bHaveRange ? r.nMediumMiB : m_nMediumMiB);
    int nErrno = 0;
    if (!WriteSpeedReportFile(strPath.toStdString(), BuildSpeedReport(strTitle, files, r), nErrno)) {
        ShowMessageBox(this,
                       QStringLiteral("%1 cannot be written: %2")
                           .arg(strPath, QString::fromLocal8Bit(std::strerror(nErrno))),
                       kAppCaption, QMessageBox::Critical);
        return false;
    }
    Host()->AddLogLine(QStringLiteral("Result saved."), CPageHost::LogInfo);
    return true;
}
