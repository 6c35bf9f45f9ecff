#pragma once

class QCheckBox;

#include "common/RunControl.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/TestJob.h"
#include "diagnose/TestOptions.h"
#include "diagnose/TestPatterns.h"
#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <memory>

class CBarStatic;
class CCapacityCheck;
class CGradientButton;
class CProgressPopup;
class CRunTimeEstimate;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;

// The page's one run state (ui/CPageRun.h), shared by the surface test and the capacity check.
using EDiagRunState = ERunState;

// The Diagnose page: runs the surface test on the selected disk, follows it with two bars and an
// action line, reports every error and the result in the log. The start step (which may ask,
// unmount and wait for a slow size query) and the test run on the page's worker thread, which
// reaches the page only through queued calls, its asker and the engine's progress values; the
// capacity check (CCapacityCheck) takes the same run, so one state tells what the page does.
class CCardDiagDialog : public CPageBase {
    Q_OBJECT
  public:
    CCardDiagDialog(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CCardDiagDialog() override;

    EDiagRunState RunState() const { return m_run.State(); }
    // A surface test, from its start until its closing box has been answered.
    bool IsRunning() const { return !m_run.IsIdle() && !IsCapacityRunning(); }
    bool IsWorkerRunning() const override { return m_run.IsWorkerAlive(); }
    // True while the elapsed and remaining time of the run in hand are being brought up to date.
    bool IsRunClockTicking() const { return m_run.IsTicking(); }
    // The clock of the runs started after this call (a test's fake one); it must outlive them.
    void SetRunClock(CRunClock& clock) { m_pRunClock = &clock; }
    bool IsCapacityRunning() const;
    const TEST_OPTIONS& Options() const { return m_options; }

    // Controls, named for tests.
    QLineEdit* m_editCycles = nullptr;
    QComboBox* m_comboPattern = nullptr;
    CGradientButton* m_btnOptions = nullptr;
    QLabel* m_labelUsage = nullptr;
    CBarStatic* m_barUsage = nullptr;
    QLabel* m_labelCurrent = nullptr;
    QLabel* m_labelAction = nullptr;
    QProgressBar* m_progressCurrent = nullptr;
    QLabel* m_labelTotal = nullptr;
    QProgressBar* m_progressTotal = nullptr;
    CGradientButton* m_btnStart = nullptr;
    CGradientButton* m_btnQuickTest = nullptr;
    CGradientButton* m_btnPause = nullptr;
    CGradientButton* m_btnStop = nullptr;
    CGradientButton* m_btnExit = nullptr;
    CGradientButton* m_btnHelp = nullptr;
    QWidget* m_spinCycles = nullptr;
    CGradientButton* m_btnCapacity = nullptr;
    QLabel* m_labelTime = nullptr;      // elapsed and remaining time of the run in hand
    QCheckBox* m_chkKeepData = nullptr; // Start keeps the data (non-destructive)

  public slots:
    void OnStart();
    void OnQuickTest();
    void OnPause();
    void OnStopTest();
    void OnOptions();
    void OnHelp();
    void OnExit();
    // The capacity probe of the selected drive, non-destructive (a journal keeps what it
    // overwrites), on a worker thread with the progress popup.
    void OnCapacity();

  protected:
    void OnDriveChanged() override;

  private:
    friend class CDiagPageEvents;
    // The test's events, on the user-interface thread in the order the worker sent them.
    void HandleRunStarted(const TEST_OPTIONS& runOptions, const std::string& strDisk);
    void HandleDiagError(TEST_ERROR error);
    // The closing words of a run that did all its cycles, or that a stop ended.
    void HandleDiagFinished();
    void HandleDiagAborted();
    void HandleDiagSummary(const DIAG_SUMMARY& summary);
    // The worker's thread has returned with the engine's outcome: the only way a test ends.
    void HandleWorkerEnded(DiagOutcome eOutcome);
    void OnRunState(ERunState eState);
    void ShowSizeWait(bool bQuickTest);
    void EndSizeWait();
    // The run's verdict in the log, once per run.
    void LogSummary();
    QString WithSummary(const QString& strBox) const;

    void Run(bool bQuickTest);
    bool ReadControls();
    void OnTimer();
    void SetBusy(bool bBusy);
    void ShowFullProgress();
    void EndRun();
    void UpdateDriveUsage();
    void FormatDrive(bool bLog);
    void Log(const QString& strText, int nIcon);
    void UpdateRunTime();
    void SetCapacityBusy(bool bBusy);

    int m_nPattern = 0;
    int m_nCycles = 1;
    TEST_OPTIONS m_options;
    // The options the test in hand was started with (a continued test's own), which decide its
    // error rule.
    TEST_OPTIONS m_runOptions;
    TEST_PATTERNS m_patterns;
    unsigned m_nErrorCount = 0;
    DIAG_SUMMARY m_summary;   // of the last run, as the worker handed it over
    std::string m_strRunDisk; // the whole disk the last run tested
    bool m_bSummaryShown = false;
    bool m_bBusy = false;
    CRunClock* m_pRunClock = &SteadyRunClock();
    // The surface test's elapsed and remaining time.
    std::unique_ptr<CRunTimeEstimate> m_pRunTime;
    // The wait for the medium's size during the start step.
    std::unique_ptr<CProgressPopup> m_pSizePopup;
    // The page's one run, of the surface test or of the capacity check: a second Start, Q-Test,
    // Capacity or Options click is ignored in every state but Idle. Its control (stop request,
    // gate, progress) is fresh at every start and kept after the run for its last progress.
    CPageRun m_run;
    std::unique_ptr<CCapacityCheck> m_pCapacity;
};
