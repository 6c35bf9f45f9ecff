#pragma once

#include "speed/CBarChartWnd.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/CRangeChart.h"
#include "speed/SpeedClasses.h"
#include "speed/SpeedStatistics.h"
#include "speed/SpeedTest.h"
#include "ui/CGradientButton.h"
#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// The Speed page: starts and stops the speed test on the selected drive, charts the packet
// results and the speed over the whole medium, keeps the range statistics and exports the HTML
// report. The test runs on a worker thread; its events reach the page on the UI thread while the
// worker waits, and range steps at most ten times a second, so the UI stays responsive on media
// of any size. Stop never waits on the UI thread.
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

    ERunState RunState() const { return m_eRunState; }
    // From the start until the worker that ran has been joined.
    bool IsRunning() const { return m_eRunState != ERunState::Idle; }
    bool IsWorkerRunning() const override { return m_worker.joinable(); }

    SpeedTestParam m_param;
    PACKET_RESULTS m_dPacketResults;
    CGradientButton m_btnStart;
    CGradientButton m_btnExport;
    SPEED_STATISTICS m_stats;
    uint8_t m_bDirect = 0;
    QCheckBox m_chkDirect;
    int m_nMediumMiB = 0;
    CBarChartWnd m_chartPacket;
    CRangeChart m_chartRange;
    QLabel m_lblTitle;
    QLineEdit m_editTitle;
    // The card class estimate: whether the next run measures random transfers and judges the
    // classes, and the verdicts of the last run that did.
    QGroupBox m_boxClasses;
    QCheckBox m_chkClasses;
    QLabel m_lblClasses;
    RANDOM_IO_PARAMS m_randomIo; // of the random transfers of the next run
    SPEED_FIGURES m_figures;
    bool m_bHaveFigures = false;

  protected:
    void OnDriveChanged() override;

  private:
    class CReceiver;

    void SetupCharts();
    void UpdatePacketChart();
    void UpdateRangeChart();
    void OnSpeedProgress(int nKind);
    void OnSpeedDone(uint32_t nCode);
    void ComputeStatistics();
    void ShowClassVerdicts();
    void OnStopTimeout();
    int GetUsedSpaceMiB() const;
    std::string SelectedDisk() const;
    void JoinWorker();

    // The run's control, made anew at each start; kept after the run for its last state.
    std::unique_ptr<CRunControl> m_pControl;
    std::unique_ptr<CDiskSpeedMedium> m_pMedium;
    std::unique_ptr<CReceiver> m_pReceiver;
    std::thread m_worker;
    // Idle -> Running (Start) -> Stopping (Stop) -> Finished (the worker's done event, its last)
    // -> Idle (the worker joined, queued after that event). A stop that times out gives the
    // window back (m_bOwnsOperation) but stays Stopping: no other run starts before this one's
    // worker has ended.
    ERunState m_eRunState = ERunState::Idle;
    bool m_bOwnsOperation = false;
    QTimer m_stopTimer;
};
