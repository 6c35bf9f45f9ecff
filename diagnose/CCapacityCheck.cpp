/*
 * Runs a capacity probe of one drive on the page's shared run and shows it in a popup, the log and
 * a closing box. Start gives the run a work function that opens the disk, probes it, records the
 * verdict and closes the disk on the worker, then returns a closing that calls End. Meanwhile
 * OnTick reads the run's progress for the popup and passes on a press of its Cancel. The work
 * function touches no widget itself: notes go through Post, and the result travels in the closing.
 */
#include "diagnose/CCapacityCheck.h"

#include "capacity/CapacityRecord.h"
#include "capacity/Probe.h"
#include "capacity/ProbeStart.h"
#include "check/SessionResults.h"
#include "common/RunTime.h"
#include "ui/CPageHost.h"
#include "ui/CPageRun.h"
#include "ui/CProgressPopup.h"
#include "ui/MessageBox.h"

#include <QWidget>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The probe's notes, queued to the page's log from the worker.
class CPageProbeNotes : public CProbeReceiver {
  public:
    CPageProbeNotes(CPageRun::CWorker& worker, std::function<void(const QString&, int)> fnLog)
        : m_worker(worker), m_fnLog(std::move(fnLog)) {}
    // The line is converted and copied into the queued call together with the log function, so the
    // call needs nothing of this object, which lives on the worker's stack.
    void OnProbeNote(const std::string& strLine) override {
        m_worker.Post([fn = m_fnLog, s = Q(strLine)] { fn(s, CPageHost::LogInfo); });
    }

  private:
    CPageRun::CWorker& m_worker;
    std::function<void(const QString&, int)> m_fnLog;
};

QString ProbeActionText(int nAction) {
    switch (nAction) {
    case kProbeSaving:
        return QStringLiteral("Saving the card's data...");
    case kProbeWriting:
        return QStringLiteral("Writing test blocks...");
    case kProbeReading:
        return QStringLiteral("Reading test blocks back...");
    case kProbeRestoring:
        return QStringLiteral("Putting the card's data back...");
    default:
        return QStringLiteral("Checking capacity...");
    }
}

} // namespace

CCapacityCheck::CCapacityCheck(CPageRun& run, QWidget* pPage, CPageHost* pHost, VIEW view)
    : m_run(run), m_pPage(pPage), m_pHost(pHost), m_view(std::move(view)) {}

CCapacityCheck::~CCapacityCheck() = default;

bool CCapacityCheck::Start(const std::string& strDrive, CRunClock& clock) {
    if (!m_run.IsIdle())
        return false;
    // strDrive is captured by value because the work outlives this call of Start.
    auto fnWork = [this, strDrive](CPageRun::CWorker& worker) -> CPageRun::Closing {
        PROBE_START_RESULT start = StartCapacityProbe(strDrive, false, worker.Asker());
        // No probe ran: the closing carries copies of the reason and the declined flag, and the
        // null result tells End so.
        if (!start.bOk)
            return [this, s = Q(start.strError), b = start.bDeclined] { End(s, b, nullptr); };
        worker.SetRunning();
        CPageProbeNotes notes(worker, m_view.fnLog);
        auto pResult = std::make_shared<PROBE_RESULT>(
            RunCapacityProbe(*start.run.pDevice, worker.Control(), start.run.pJournal.get(), {}, &notes));
        // Only a probe that ran to its end is recorded, whether or not its verdict found faults.
        // This has to come before the reset below, since the session record takes the open device.
        if (!pResult->bStopped && pResult->strError.empty()) {
            RecordCapacityResult(start.run.strDisk, pResult->verdict, ECapacityMethod::Probe);
            RecordCapacitySession(start.run.strDisk, *start.run.pDevice, pResult->verdict);
        }
        // Closed before the page hears of the end: the disk is held exclusively while open.
        start.run.pDevice.reset();
        return [this, pResult] { End({}, false, pResult.get()); };
    };
    if (!m_run.Start(fnWork, clock, 100, [this] { OnTick(); }))
        return false;
    // Reached only once the run has accepted the work, so a refused start leaves the page as it
    // was.
    m_bActive = true;
    m_view.fnBusy(true);
    m_view.fnLog(QStringLiteral("Capacity check of %1 started.").arg(Q(strDrive)), CPageHost::LogInfo);
    m_pRunTime = std::make_unique<CRunTimeEstimate>(m_run.Control()->Clock());
    m_pPopup = std::make_unique<CProgressPopup>(m_pPage->window(), QStringLiteral("Capacity check"), false);
    m_pPopup->CenterOver(m_pPage);
    m_pPopup->SetMessage(ProbeActionText(kProbeIdle));
    m_pPopup->ShowPopup();
    return true;
}

// Called at each tick and once more from End. The percentage becomes a fraction, so 25 goes in as
// 0.25, and the text is kept in m_strTime for the popup's second line.
void CCapacityCheck::ShowTime() {
    if (!m_pRunTime || !m_run.Control())
        return;
    m_pRunTime->Update(m_run.Control()->Progress().nTotalPercent / 100.0);
    m_strTime = Q(m_pRunTime->Text());
    m_view.fnTime(m_strTime);
}

void CCapacityCheck::OnTick() {
    CRunControl* pControl = m_run.Control();
    if (!pControl || !m_pPopup)
        return;
    // Cancel on the popup asks the probe to stop; it still puts the card's data back.
    if (m_pPopup->m_bCancelPressed) {
        // Reset so that one press makes one request; ticks may go on while the probe puts the data
        // back.
        m_pPopup->m_bCancelPressed = false;
        m_run.RequestStop();
    }
    const RUN_PROGRESS& progress = pControl->Progress();
    ShowTime();
    // The popup does not wrap its text: the time left goes on a line of its own.
    m_pPopup->SetMessage(ProbeActionText(progress.nAction) + QStringLiteral("\n") + m_strTime);
    // After a stop request the bar stays where it was, while the action text still follows the
    // probe.
    if (!pControl->StopRequested())
        m_pPopup->SetPosition(progress.nTotalPercent);
}

void CCapacityCheck::End(const QString& strRefusal, bool bDeclined, const PROBE_RESULT* pResult) {
    if (m_pPopup) {
        m_pPopup->DestroyWindow();
        m_pPopup.reset();
    }
    ShowTime();
    m_view.fnBusy(false);
    m_pHost->NotifyDiskChanged();
    m_bActive = false;
    if (!pResult) {
        m_view.fnLog(QStringLiteral("Capacity check not started: %1").arg(strRefusal), CPageHost::LogWarning);
        // A start the user declined is only logged; any other refusal also gets a box.
        if (!bDeclined)
            ShowMessageBox(m_pPage, strRefusal, QStringLiteral("Capacity check"), QMessageBox::Warning);
        return;
    }
    // A probe that failed has judged the card only where its verdict found faults.
    if (pResult->strError.empty() || pResult->verdict.HasErrors())
        m_pHost->ReportVerdict(pResult->verdict);
    const bool bProblem = pResult->verdict.HasErrors() || !pResult->strError.empty();
    QString strText = Q(VerdictText(pResult->verdict));
    // The verdict text can hold several lines: each becomes a log entry of its own, while the box
    // shows them together.
    for (const QString& s : strText.split(QLatin1Char('\n')))
        m_view.fnLog(s, bProblem ? CPageHost::LogWarning : CPageHost::LogInfo);
    if (pResult->bStopped) {
        m_view.fnLog(QStringLiteral("Capacity check stopped by user."), CPageHost::LogInfo);
        strText = QStringLiteral("The capacity check was stopped before it finished.\n") + strText;
    }
    if (!pResult->strError.empty()) {
        m_view.fnLog(Q(pResult->strError), CPageHost::LogError);
        strText += QStringLiteral("\n") + Q(pResult->strError);
    }
    // The restore result counts only when a journal was kept.
    if (pResult->bJournal && !pResult->restore.bOk) {
        const QString strRestore =
            QStringLiteral("The card's data could not all be put back: %1. It stays in the journal, which is "
                           "offered again at the next start.")
                .arg(Q(pResult->restore.strError));
        m_view.fnLog(strRestore, CPageHost::LogError);
        strText += QStringLiteral("\n") + strRestore;
    }
    ShowMessageBox(m_pPage, strText, QStringLiteral("Capacity check"),
                   bProblem ? QMessageBox::Warning : QMessageBox::Information);
}
