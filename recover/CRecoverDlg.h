#pragma once

#include "common/RunControl.h"
#include "recover/CImageStatic.h"
#include "recover/CopyParams.h"
#include "recover/FoundImage.h"
#include "recover/ScanParams.h"
#include "ui/CGradientButton.h"
#include "ui/CPageBase.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class BlockDevice;

// The Recover page: scans the selected drive for every kind of photo and video it knows (or
// JPEG photos only), lists the finds with their location, type and check status and with check
// boxes, previews the one clicked and copies the checked ones into a folder. The card is only
// ever read.
class CRecoverDlg : public CPageBase {
    Q_OBJECT
  public:
    CRecoverDlg(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CRecoverDlg() override;

    void OnScan();
    void OnSelectAll();
    void OnDeselectAll();
    void OnRecoverSelected();
    void OnDblclkFound();
    void SetBusy(bool bBusy);
    bool IsScanRunning() const { return m_pScanThread != nullptr; }
    bool IsWorkerRunning() const override { return m_pScanThread != nullptr; }

    // The folder question of Recover Selected; tests replace it. Empty: cancelled.
    std::function<QString()> m_fnChooseFolder;

    QTreeWidget m_listFound;
    CGradientButton m_btnScan;
    QProgressBar m_wndProgress;
    QLabel m_wndPercent;
    QPushButton m_btnSelectAll;
    QPushButton m_btnDeselectAll;
    QPushButton m_btnRecover;
    CImageStatic m_wndPreview;
    QComboBox m_cmbTypes;                  // "Photos (JPEG)" or "All photos and videos", each with its set
    QCheckBox m_chkDeep;                   // signatures at every byte, not only at sector starts
    std::vector<FoundImage> m_foundImages; // row i of the list is element i

    // List columns.
    enum { kColName, kColLocation, kColSize, kColType, kColStatus, kColNameFrom };

  protected:
    void showEvent(QShowEvent* pEvent) override;

  private:
    friend class CScanEvents;
    void OnTimer();
    void OnImageFound(FoundImage image);
    void OnImageChecked(const FIND_CHECK& check);
    static void ShowCheckedColumns(QTreeWidgetItem* pItem, const FoundImage& image);
    void OnScanFinished();
    void OnScanAborted();
    void LogFoundCount(bool bScanFinished);
    void ClearFoundImages();
    void EndScanThread();
    void ReleaseScanLater();
    // Runs one copy on a worker thread and pumps events until it ends; the copy's exit code.
    int RunCopy(const CopyParams& params, BlockDevice& source, CRunControl& control,
                const std::function<void()>& fnWhileWaiting);

    std::unique_ptr<std::thread> m_pScanThread;
    std::unique_ptr<BlockDevice> m_pDevice; // the disk being scanned, opened read-only
    std::unique_ptr<class CScanEvents> m_pEvents;
    // The controls of the scan and of Recover Selected, each made by its own start: Stop reaches
    // only the run in hand, and nothing of a finished run carries into the next.
    std::unique_ptr<CRunControl> m_pScanRun;
    std::unique_ptr<CRunControl> m_pRecoverRun; // set while Recover Selected runs
    int m_nScanRuns = 0;                        // scans started, to tell a late release from the current
    ScanParams m_scanParams;
    QTimer m_timer;
    std::atomic<bool> m_bScanDone{true};
    bool m_bPreviewRunning = false;
    int m_nPreviewRow = -1; // the row the preview shows, -1 when it shows none of this scan's
};
