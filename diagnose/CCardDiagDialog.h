#pragma once

class QCheckBox;

#include "common/RunControl.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/CDiagReceiver.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/TestJob.h"
#include "diagnose/TestOptions.h"
#include "diagnose/TestPatterns.h"
#include "ui/CPageBase.h"

#include <QTimer>

#include <memory>
#include <thread>

class CBarStatic;
class CGradientButton;
class CProgressPopup;
class CRunTimeEstimate;
struct PROBE_RESULT;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;

// Where the page stands with its surface test. One value, changed in one place each:
//   Idle     -> Starting  Start or Q-Test confirms and prepares the disk (events are pumped)
//   Starting -> Idle      the start was refused or declined; no worker was made
//   Starting -> Running   the worker was started
//   Running  -> Stopping  Stop was confirmed; the worker has been asked to stop
//   Running, Stopping -> Finished  the worker's thread has returned (its last queued event): the
//                         worker is joined and the disk closed
//   Finished -> Idle      the closing words are given (log lines, a format after a finished
//                         test, the box) and the page is no longer busy
// How the run ended (all cycles, a stop, the error rule, a vanished card, a failed put-back) is
// the engine's outcome and decides only the closing words, never whether the run ends: the page
// does not judge the end of a run from its reports.
enum class EDiagRunState { Idle, Starting, Running, Stopping, Finished };

// The Diagnose page: runs the surface test on the selected disk, follows it with two bars and an
// action line, reports every error and the result in the log. The worker runs on its own thread
// and reaches the page only through queued calls and the engine's progress values.
class CCardDiagDialog : public CPageBase, private CDiagReceiver {
    Q_OBJECT
  public:
    CCardDiagDialog(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CCardDiagDialog() override;

    EDiagRunState RunState() const { return m_eRunState; }
    // From the worker's start until the run's closing box has been answered.
    bool IsRunning() const {
        return m_eRunState != EDiagRunState::Idle && m_eRunState != EDiagRunState::Starting;
    }
    bool IsWorkerRunning() const override { return m_worker.joinable() || m_bCapacityRunning; }
    // True while the elapsed and remaining time of the run in hand are being brought up to date.
    bool IsRunClockTicking() const { return m_timer.isActive(); }
    // The clock of the runs started after this call (a test's fake one); it must outlive them.
    void SetRunClock(CRunClock& clock) { m_pRunClock = &clock; }
    bool IsCapacityRunning() const { return m_bCapacityRunning; }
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
    // Worker events, called on the worker's thread: each is queued to the page.
    void OnDiagError(TEST_ERROR error) override;
    void OnDiagFinished() override;
    void OnDiagAborted() override;
    void OnDiagSummary(const DIAG_SUMMARY& summary) override;
    void HandleDiagError(TEST_ERROR error);
    // The closing words of a run that did all its cycles, or that a stop ended.
    void HandleDiagFinished();
    void HandleDiagAborted();
    void HandleDiagSummary(const DIAG_SUMMARY& summary);
    // The worker's thread has returned with the engine's outcome: the only way a run ends.
    void HandleWorkerEnded(DiagOutcome eOutcome);
    void SetRunState(EDiagRunState eState);
    // The run's verdict in the log, once per run.
    void LogSummary();
    QString WithSummary(const QString& strBox) const;

    void Run(bool bQuickTest);
    bool ReadControls();
    void OnTimer();
    void SetBusy(bool bBusy);
    void ShowFullProgress();
    void EndRun();
    // The options the run in hand was started with (a continued run's own), which decide its
    // error rule; the page's options otherwise.
    const TEST_OPTIONS& RunOptions() const { return m_job.pOptions ? *m_job.pOptions : m_options; }
    void UpdateDriveUsage();
    void FormatDrive(bool bLog);
    void Log(const QString& strText, int nIcon);
    void UpdateRunTime();
    void SetCapacityBusy(bool bBusy);
    void OnCapacityTimer();
    void EndCapacity(const QString& strRefusal, bool bDeclined, const PROBE_RESULT* pResult);

    std::unique_ptr<PosixBlockDevice> m_hDevice;
    int m_nPattern = 0;
    int m_nCycles = 1;
    std::thread m_worker;
    TEST_JOB m_job;
    TEST_OPTIONS m_options;
    TEST_PATTERNS m_patterns;
    unsigned m_nErrorCount = 0;
    DIAG_SUMMARY m_summary;   // of the last run, as the worker handed it over
    std::string m_strRunDisk; // the whole disk the last run tested
    bool m_bSummaryShown = false;
    // The run in hand's stop request, gate and progress; a fresh one at every start, so nothing
    // of an earlier run carries over. Kept after the run ends until the next start.
    std::unique_ptr<CRunControl> m_pControl;
    std::shared_ptr<TEST_OPTIONS> m_pRunOptions; // a continued run's own options, while it runs
    QTimer m_timer;
    // While it is Starting (the start step confirms and sizes the medium, which pumps events), a
    // second Start, Q-Test or Options click is ignored, as in every state but Idle.
    EDiagRunState m_eRunState = EDiagRunState::Idle;
    CRunClock* m_pRunClock = &SteadyRunClock();

    // The run in hand's elapsed and remaining time (surface test or capacity probe).
    std::unique_ptr<CRunTimeEstimate> m_pRunTime;
    // The capacity probe: its own worker, control, popup and timer, apart from the surface test's.
    std::thread m_capacityWorker;
    std::unique_ptr<CRunControl> m_pCapacityControl;
    std::unique_ptr<CProgressPopup> m_pCapacityPopup;
    QTimer m_capacityTimer;
    bool m_bCapacityRunning = false;
};
