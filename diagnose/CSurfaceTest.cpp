#include "diagnose/CSurfaceTest.h"

#include "capacity/CapacityRecord.h"
#include "check/SessionResults.h"
#include "common/RunTime.h"
#include "diagnose/DiagEngine.h"
#include "ui/CBoxAsker.h"
#include "ui/CPageHost.h"
#include "ui/CPageRun.h"
#include "ui/CProgressPopup.h"
#include "ui/MessageBox.h"

#include <QWidget>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

int LogIcon(DIAG_LOG_TONE eTone) {
    switch (eTone) {
    case DIAG_LOG_WARNING:
        return CPageHost::LogWarning;
    case DIAG_LOG_ERROR:
        return CPageHost::LogError;
    case DIAG_LOG_INFO:
        break;
    }
    return CPageHost::LogInfo;
}

} // namespace

// The engine's reports, queued to the test in the order the engine made them.
class CDiagPageEvents : public CDiagReceiver {
  public:
    CDiagPageEvents(CPageRun::CWorker& worker, CSurfaceTest* pTest) : m_worker(worker), m_pTest(pTest) {}
    void OnDiagError(TEST_ERROR error) override {
        m_worker.Post([p = m_pTest, error] { p->HandleDiagError(error); });
    }
    // The outcome the worker's thread returns says the same and closes the run (HandleWorkerEnded).
    void OnDiagFinished() override {}
    void OnDiagAborted() override {}
    void OnDiagSummary(const DIAG_SUMMARY& summary) override {
        m_summary = summary; // for the session's results, filed by the worker
        m_worker.Post([p = m_pTest, summary] { p->HandleDiagSummary(summary); });
    }

    DIAG_SUMMARY m_summary;

  private:
    CPageRun::CWorker& m_worker;
    CSurfaceTest* m_pTest;
};

CSurfaceTest::CSurfaceTest(CPageRun& run, QWidget* pPage, CPageHost* pHost, VIEW view)
    : m_run(run), m_pPage(pPage), m_pHost(pHost), m_view(std::move(view)) {}

CSurfaceTest::~CSurfaceTest() {
    EndSizeWait();
}

bool CSurfaceTest::Start(const DIAG_START_REQUEST& request, CRunClock& clock) {
    if (!m_run.IsIdle())
        return false;
    const bool bQuickTest = request.bQuickTest;
    // The start step runs on the worker: it asks through the run's asker, and the length query,
    // which may hang in the driver, shows its wait in a popup without the page pumping events.
    auto fnWork = [this, request, bQuickTest](CPageRun::CWorker& worker) -> CPageRun::Closing {
        DIAG_START_EVENTS events;
        events.fnLog = [this, &worker](const std::string& strText, DIAG_LOG_TONE eTone) {
            worker.Post([this, s = Q(strText), n = LogIcon(eTone)] { m_view.fnLog(s, n); });
        };
        events.fnSizeWaitBegin = [this, &worker, bQuickTest] {
            worker.Post([this, bQuickTest] { ShowSizeWait(bQuickTest); });
        };
        events.fnSizeTick = [this, &worker](int i) {
            worker.Post([this, i] {
                if (m_pSizePopup)
                    m_pSizePopup->SetPosition(2 * i);
            });
        };
        events.fnSizeWaitEnd = [this, &worker] { worker.Post([this] { EndSizeWait(); }); };
        DIAG_START_RESULT result = PrepareDiagRun(request, worker.Asker(), events);
        if (result.eStatus == DIAG_START_FORMAT)
            return [this, bQuickTest] {
                m_view.fnBusy(false);
                m_view.fnFormat(!bQuickTest);
                m_bActive = false;
            };
        if (!result.Ready())
            return [this, why = result.refusal, bQuickTest] {
                m_view.fnBusy(false);
                if (!why.box.strText.empty())
                    CBoxAsker(m_pPage).Tell(why.box);
                if (!why.strLog.empty() && !(bQuickTest && why.bLogOnStartOnly))
                    m_view.fnLog(Q(why.strLog), LogIcon(why.eLogTone));
                m_bActive = false;
            };
        DIAG_RUN run = std::move(result.run);
        worker.Post([this, options = *run.job.pOptions, strDisk = run.strDisk] {
            HandleRunStarted(options, strDisk);
        });
        worker.SetRunning();
        CDiagPageEvents receiver(worker, this);
        const DiagOutcome eOutcome = DiagThreadProc(run.job, receiver, worker.Control());
        RecordSurfaceSession(run.strDisk, *run.pDevice, receiver.m_summary, eOutcome, run.bKeepData);
        // Closed before the page hears of the end: on Linux the open disk is held exclusively
        // and would block mounting it.
        run.pDevice.reset();
        return [this, eOutcome] {
            HandleWorkerEnded(eOutcome);
            m_bActive = false;
        };
    };
    if (!m_run.Start(fnWork, clock, 100, [this] { m_view.fnProgress(false); }))
        return false;
    m_bActive = true;
    m_pPageOptions = request.pOptions;
    m_nErrorCount = 0;
    m_pRunTime = std::make_unique<CRunTimeEstimate>(m_run.Control()->Clock());
    m_view.fnBusy(true);
    return true;
}

QString CSurfaceTest::TimeText() {
    if (!m_pRunTime || !m_run.Control())
        return {};
    m_pRunTime->Update(m_run.Control()->Progress().nTotalPercent / 100.0);
    return Q(m_pRunTime->Text());
}

void CSurfaceTest::ShowSizeWait(bool bQuickTest) {
    m_pSizePopup =
        std::make_unique<CProgressPopup>(m_pPage->window(), QStringLiteral("Accessing media"), false);
    m_pSizePopup->CenterOver(m_pPage);
    m_pSizePopup->SetMessage(QStringLiteral("Determine media size..."));
    if (bQuickTest) {
        m_pSizePopup->HideCancelButton(true);
        m_pSizePopup->ShowPopup();
    } else {
        m_pSizePopup->ShowPopup();
        m_pSizePopup->HideCancelButton(true);
    }
}

void CSurfaceTest::EndSizeWait() {
    if (m_pSizePopup) {
        m_pSizePopup->DestroyWindow();
        m_pSizePopup.reset();
    }
}

void CSurfaceTest::HandleRunStarted(const TEST_OPTIONS& runOptions, const std::string& strDisk) {
    m_runOptions = runOptions;
    m_strRunDisk = strDisk;
    m_view.fnLog(QStringLiteral("Test started."), CPageHost::LogInfo);
}

void CSurfaceTest::HandleDiagError(const TEST_ERROR& error) {
    QString strText = Q(FormatDiagErrorText(error));
    // A log row holds one line: a closing line break would cut it off with an ellipsis.
    m_view.fnLog(strText.endsWith(QLatin1Char('\n')) ? strText.chopped(1) : strText, CPageHost::LogError);
    ++m_nErrorCount;
    // The run's own rule: a continued run keeps the one it was started with. Last, so that the
    // events this box lets through find the error counted and logged.
    if (m_runOptions.bStopAtError == 1)
        ShowMessageBox(m_pPage, strText, QStringLiteral("Vornik"), QMessageBox::NoIcon);
}

void CSurfaceTest::HandleDiagSummary(const DIAG_SUMMARY& summary) {
    m_summary = summary;
    m_bSummaryShown = false;
    // An ADDRESS run measured the card's capacity when it covered the whole card, or found it
    // fake before it ended (the error limit ends most runs on a fake card): the Report page shows
    // it.
    const VERDICT& v = summary.verdict;
    m_pHost->ReportVerdict(v);
    if (summary.bAddress && !v.bVanished && (!v.bIncomplete || v.IsFake()) && !v.bRealSizeOpen)
        RecordCapacityResult(m_strRunDisk, summary.verdict, ECapacityMethod::AddressSurfaceTest);
}

void CSurfaceTest::HandleWorkerEnded(DiagOutcome eOutcome) {
    // The engine wrote the disk: every page shows it as it is now.
    m_pHost->NotifyDiskChanged();
    switch (eOutcome) {
    case DIAG_FINISHED:
        HandleDiagFinished();
        break;
    case DIAG_ABORTED:
        HandleDiagAborted();
        break;
    case DIAG_ENDED_BY_ERRORS:
    case DIAG_VANISHED:
        // Ended by the error rule, a vanished card, or data that could not be put back (which
        // no error report announces). Every run closes with its verdict in a box: after the error
        // rule's error box too, so the user sees the whole bad range (or the fake capacity) and
        // not only the first failing sector.
        m_view.fnBusy(false);
        LogSummary();
        ShowMessageBox(m_pPage, Q(DiagSummaryText(m_summary)), QStringLiteral("Vornik"),
                       QMessageBox::Warning);
        break;
    }
}

void CSurfaceTest::LogSummary() {
    if (m_bSummaryShown)
        return;
    m_bSummaryShown = true;
    const bool bBad = m_summary.verdict.HasErrors() || m_summary.bLooksFake;
    for (const QString& strLine : Q(DiagSummaryText(m_summary)).split(QLatin1Char('\n')))
        m_view.fnLog(strLine, bBad ? CPageHost::LogWarning : CPageHost::LogInfo);
}

QString CSurfaceTest::WithSummary(const QString& strBox) const {
    return strBox + QStringLiteral("\n\n") + Q(DiagSummaryText(m_summary));
}

void CSurfaceTest::HandleDiagFinished() {
    m_view.fnProgress(true);
    LogSummary();
    m_view.fnLog(Q(DiagFinishedLogText(m_nErrorCount)),
                 m_nErrorCount ? CPageHost::LogWarning : CPageHost::LogInfo);
    if (m_pPageOptions && m_pPageOptions->bFormatAfterDone == 1)
        m_view.fnFormat(true);
    m_view.fnBusy(false);
    const bool bFaults = m_summary.verdict.HasErrors();
    ShowMessageBox(m_pPage, WithSummary(Q(DiagFinishedBoxText(m_nErrorCount, bFaults))),
                   QStringLiteral("Vornik"),
                   m_nErrorCount || bFaults ? QMessageBox::Warning : QMessageBox::Information);
}

void CSurfaceTest::HandleDiagAborted() {
    m_view.fnBusy(false);
    // A stopped test has not covered the disk: the bars keep the share it reached.
    m_view.fnProgress(false);
    LogSummary();
    m_view.fnLog(Q(DiagAbortedLogText(m_nErrorCount)),
                 m_nErrorCount ? CPageHost::LogWarning : CPageHost::LogInfo);
    ShowMessageBox(m_pPage, WithSummary(Q(DiagAbortedBoxText(m_nErrorCount, m_summary.verdict.HasErrors()))),
                   QStringLiteral("Vornik"), m_nErrorCount ? QMessageBox::Warning : QMessageBox::Information);
}
