#pragma once

class QCheckBox;

#include "common/RunControl.h"
#include "diagnose/TestOptions.h"
#include "diagnose/TestPatterns.h"
#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <memory>

class CBarStatic;
class CCapacityCheck;
class CGradientButton;
class CSurfaceTest;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;

// The page's one run state (ui/CPageRun.h), shared by the surface test and the capacity check.
using EDiagRunState = ERunState;

// The Diagnose page: runs the surface test (CSurfaceTest) and the capacity check
// (CCapacityCheck) on the selected disk, follows the test with two bars and an action line, and
// reports every error and the result in the log. Both take the page's one run (CPageRun), whose
// worker reaches the page only through queued calls, its asker and the run's progress values, so
// one state tells what the page does.
class CCardDiagDialog : public CPageBase {
    Q_OBJECT
  public:
    CCardDiagDialog(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CCardDiagDialog() override;

    EDiagRunState RunState() const { return m_run.State(); }
    // A surface test, from its start until its closing box has been answered.
    bool IsRunning() const;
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
    void OnRunState(ERunState eState);
    void ShowFullProgress();
    void Run(bool bQuickTest);
    bool ReadControls();
    void OnTimer();
    void SetBusy(bool bBusy);
    void UpdateDriveUsage();
    void FormatDrive(bool bLog);
    void Log(const QString& strText, int nIcon);
    void UpdateRunTime();
    void SetCapacityBusy(bool bBusy);

    int m_nPattern = 0;
    int m_nCycles = 1;
    TEST_OPTIONS m_options;
    TEST_PATTERNS m_patterns;
    bool m_bBusy = false;
    CRunClock* m_pRunClock = &SteadyRunClock();
    // The page's one run, of the surface test or of the capacity check: a second Start, Q-Test,
    // Capacity or Options click is ignored in every state but Idle. Its control (stop request,
    // gate, progress) is fresh at every start and kept after the run for its last progress.
    CPageRun m_run;
    std::unique_ptr<CSurfaceTest> m_pSurface;
    std::unique_ptr<CCapacityCheck> m_pCapacity;
};
