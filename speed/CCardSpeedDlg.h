#pragma once

#include "speed/CBarChartWnd.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/CRangeChart.h"
#include "speed/SpeedClasses.h"
#include "speed/SpeedProgress.h"
#include "speed/SpeedResult.h"
#include "speed/SpeedStart.h"
#include "speed/SpeedStatistics.h"
#include "speed/SpeedTest.h"
#include "ui/CGradientButton.h"
#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>

#include <memory>

// The Speed page: starts and stops the speed test on the selected drive, charts the packet
// results and the speed over the whole medium, shows what the run is doing with its elapsed and
// remaining time, keeps the last run's result record (SpeedResult.h) and exports it as the HTML
// report the command line writes for the same record. The test runs on a worker thread; its
// events reach the page on the UI thread while the worker waits, and range steps at most ten
// times a second, so the UI stays responsive on media of any size. The start step (which opens the
// disk and may ask) runs on the worker too, on the page's one run (ui/CPageRun.h), so every way a
// run ends (done, stopped, an error, a vanished card, a refused start) leaves the page idle with
// its worker joined. Stop never waits on the UI thread. Nothing the page shows changes its
// minimum size: the window never grows by itself.
class CCardSpeedDlg : public CPageBase {
    Q_OBJECT
  public:
    CCardSpeedDlg(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CCardSpeedDlg() override;

    void OnStart();
    void OnForceDirectAccess();
    void OnExport();
    // Writes the report and its two images for the chosen path; true when the HTML was written.
    bool WriteReport(const QString& strPath);

    // True from Start until the run's closing words are given, whatever ends it.
    bool IsRunning() const { return !m_run.IsIdle(); }
    bool IsWorkerRunning() const override { return m_run.IsWorkerAlive(); }
    ERunState RunState() const { return m_run.State(); }
    // The clock of the runs started after this call (a test's fake one); it must outlive them.
    void SetRunClock(CRunClock& clock) { m_pRunClock = &clock; }
    // The record of the last run that ended; bHaveResult false before the first.
    const SPEED_RESULT& Result() const { return m_result; }
    // Shows the record of a run that has ended: its charts, its closing line and its class
    // estimate; the export writes it from then on. The page's own runs end here.
    void ShowResult(const SPEED_RESULT& result);
    bool HaveResult() const { return m_bHaveResult; }

    SpeedTestParam m_param;
    PACKET_RESULTS m_dPacketResults;
    CGradientButton m_btnStart;
    CGradientButton m_btnExport;
    uint8_t m_bDirect = 0;
    QCheckBox m_chkDirect;
    int m_nMediumMiB = 0;
    CBarChartWnd m_chartPacket;
    CRangeChart m_chartRange;
    QLabel m_lblTitle;
    QLineEdit m_editTitle;
    // What the run in hand is doing, its share of that part, and its elapsed and remaining time.
    QLabel m_lblProgress;
    QProgressBar m_progress;
    QLabel m_lblTime;
    // The card class estimate: whether the next run measures random transfers and judges the
    // classes, and the verdicts of the last run that did with the figures they judge. Its room
    // is that of a full estimate from the start, so an estimate never resizes the page.
    QGroupBox m_boxClasses;
    QCheckBox m_chkClasses;
    QScrollArea m_scrollClasses;
    QLabel m_lblClasses;
    RANDOM_IO_PARAMS m_randomIo;  // of the random transfers of the next run
    PACKET_BUDGET m_packetBudget; // of the packet test of the next run

  protected:
    void OnDriveChanged() override;

  private:
    class CReceiver;

    void SetupCharts();
    void UpdatePacketChart();
    void UpdateRangeChart();
    void OnSpeedProgress(int nKind);
    void OnRunStarted(const SPEED_START& start);
    void OnStartRefused(const SPEED_START& start);
    void OnSpeedDone(uint32_t nCode, const std::string& strMediumError);
    void OnRunState(ERunState eState);
    void OnProgressTimer();
    void OnStopTimeout();
    int GetUsedSpaceMiB() const;
    std::string SelectedDisk() const;

    // Made anew at each start; the worker waits on it for each event the page handles.
    std::unique_ptr<CReceiver> m_pReceiver;
    std::unique_ptr<CSpeedRunTime> m_pRunTime;
    CRunClock* m_pRunClock = &SteadyRunClock();
    SPEED_RESULT m_result;
    bool m_bHaveResult = false;
    bool m_bClassesAsked = false; // the run in hand judges the classes
    // The host's busy state is this page's to clear (not after a stop whose wait ran out).
    bool m_bOwnsOperation = false;
    QTimer m_stopTimer;
    // Last, so it goes first: its worker uses everything above.
    CPageRun m_run;
};
