#pragma once

#include "common/RunControl.h"
#include "recover/CImageStatic.h"
#include "recover/CopyParams.h"
#include "recover/FoundImage.h"
#include "recover/ScanParams.h"
#include "ui/CGradientButton.h"
#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <vector>

class BlockDevice;
class CProgressPopup;

// The Recover page: scans the selected drive for every kind of photo and video it knows (or
// JPEG photos only), lists the finds with their location, type and check status and with check
// boxes, previews the one clicked and copies the checked ones into a folder. The card is only
// ever read. The scan and the copy of the checked finds take the page's one run (CPageRun): each
// works on the worker thread and hands its finds and progress over in queued calls, never
// waiting for the page; a preview has a short run of its own that leaves the page usable.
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
    ERunState RunState() const { return m_run.State(); }
    bool IsScanRunning() const { return m_bScan && !m_run.IsIdle(); }
    bool IsPreviewRunning() const { return !m_previewRun.IsIdle(); }
    bool IsWorkerRunning() const override { return m_run.IsWorkerAlive() || m_previewRun.IsWorkerAlive(); }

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
    void EndPreview(const QString& strImage, int nRow);
    void OnImageFound(FoundImage image);
    void OnImageChecked(const FIND_CHECK& check);
    static void ShowCheckedColumns(QTreeWidgetItem* pItem, const FoundImage& image);
    void OnScanFinished();
    void OnScanAborted(bool bByUser);
    void LogFoundCount(bool bScanFinished);
    void ClearFoundImages();
    void ShowRecoverProgress(int nPercent);

    ScanParams m_scanParams;
    bool m_bScan = false;   // the page's run is a scan (otherwise Recover Selected)
    int m_nPreviewRow = -1; // the row the preview shows, -1 when it shows none of this scan's
    int m_nListNumber = 0;  // lists of finds begun (each scan clears the list)
    std::unique_ptr<CProgressPopup> m_pPreviewPopup;
    // Each run's control is made by its start: Stop reaches only the run in hand, and nothing of
    // a finished run carries into the next.
    CPageRun m_run;
    CPageRun m_previewRun;
};
