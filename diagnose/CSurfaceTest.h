#pragma once

#include "common/RunControl.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagStart.h"
#include "diagnose/DiagSummary.h"
#include "diagnose/TestOptions.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

class CPageHost;
class CPageRun;
class CProgressPopup;
class CRunTimeEstimate;
class QWidget;

// The Diagnose page's surface test on the page's one run (CPageRun), beside the capacity check
// (CCapacityCheck): the start step (PrepareDiagRun, which asks, unmounts and waits for a slow
// size query) and the engine both run on the worker; their reports reach this object queued, in
// order. It keeps what the run in hand has reported (errors, verdict, its own options) and gives
// the closing words when the worker has returned, whatever the engine's outcome: the end of the
// worker, not a report, ends the run.
class CSurfaceTest {
  public:
    // What the test shows on the page besides its boxes and popup.
    struct VIEW {
        std::function<void(const QString& strText, int nIcon)> fnLog;
        std::function<void(bool bBusy)> fnBusy;
        // The page's format of the selected drive (logged or not).
        std::function<void(bool bLog)> fnFormat;
        // Show the run's progress (its control's figures); bFull: a run that covered the disk.
        std::function<void(bool bFull)> fnProgress;
    };
    CSurfaceTest(CPageRun& run, QWidget* pPage, CPageHost* pHost, VIEW view);
    ~CSurfaceTest();
    CSurfaceTest(const CSurfaceTest&) = delete;
    CSurfaceTest& operator=(const CSurfaceTest&) = delete;

    // Starts a test; false, and nothing done, when the page's run is not idle. *request.pOptions
    // (the page's options) must stay unchanged until the run is idle again.
    bool Start(const DIAG_START_REQUEST& request, CRunClock& clock);
    // From the start until its closing words have been given (its last box answered).
    bool IsActive() const { return m_bActive; }
    // The elapsed and remaining time of the test in hand, brought up to date.
    QString TimeText();

  private:
    friend class CDiagPageEvents;
    void HandleRunStarted(const TEST_OPTIONS& runOptions, const std::string& strDisk);
    void HandleDiagError(const TEST_ERROR& error);
    void HandleDiagSummary(const DIAG_SUMMARY& summary);
    void HandleWorkerEnded(DiagOutcome eOutcome);
    void HandleDiagFinished();
    void HandleDiagAborted();
    void LogSummary();
    QString WithSummary(const QString& strBox) const;
    void ShowSizeWait(bool bQuickTest);
    void EndSizeWait();

    CPageRun& m_run;
    QWidget* m_pPage;
    CPageHost* m_pHost;
    VIEW m_view;
    const TEST_OPTIONS* m_pPageOptions = nullptr;
    // The options the test in hand was started with (a continued test's own), which decide its
    // error rule.
    TEST_OPTIONS m_runOptions;
    unsigned m_nErrorCount = 0;
    DIAG_SUMMARY m_summary;   // of the last run, as the worker handed it over
    std::string m_strRunDisk; // the whole disk the last run tested
    bool m_bSummaryShown = false;
    bool m_bActive = false;
    std::unique_ptr<CRunTimeEstimate> m_pRunTime;
    std::unique_ptr<CProgressPopup> m_pSizePopup; // the wait for the medium's size
};
