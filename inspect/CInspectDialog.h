#pragma once

#include "inspect/CHexEditBase.h"
#include "inspect/CommitStart.h"
#include "inspect/InspectWindow.h"
#include "ui/CPageBase.h"
#include "ui/CPopupWork.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <memory>

// The Inspect page: 1, 2 or 4 MiB of the selected disk at a MiB position in the hex view, read
// when the page is shown and after every completed move of the position, size change or Reload;
// Commit writes the (edited) window back. Reading and writing (with Commit's questions, unmount
// and open) run on a worker thread in 512 KiB chunks under the progress popup (ui/CPopupWork.h),
// one transfer at a time: ReadBuffer and OnCommit start it and return, the page is busy and takes
// no input until it has ended, and whatever ended it the page is idle again afterwards.
class CInspectDialog : public CPageBase {
    Q_OBJECT
  public:
    CInspectDialog(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CInspectDialog() override;

    void OnShowAscii();
    // Asks "Sure to commit changes to media?" (and, for a mounted disk, to unmount it), then
    // writes the window back; PrepareCommit says what is checked in which order.
    void OnCommit();
    void OnReload();

    void ReadBuffer();
    void UpdatePositionLabel();
    int GetMediumSizeMB() const;
    // Where the bytes in the view were read from (or written to) last.
    const VIEW_ORIGIN& GetViewOrigin() const { return m_viewOrigin; }
    bool IsWorkerRunning() const override { return m_transfer.IsWorkerAlive(); }
    // Idle once the last transfer's worker is joined and its outcome shown.
    bool IsIdle() const { return m_transfer.IsIdle(); }

    int m_nBufferIndex = 0;
    QSlider m_wndPosition;
    CHexEditBase m_wndHex;
    QCheckBox m_btnShowAscii;
    QLabel m_wndPositionLabel;
    int m_nMediumMB = 0;
    int m_nPositionMB = 0;
    QComboBox m_wndBufferSize;
    QPushButton m_btnCommit;
    QPushButton m_btnReload;

  protected:
    void OnDriveChanged() override;
    void OnPageShown() override;

  private:
    void OnPositionChanged(int nValue);
    void OnPositionReleased();
    void Log(const QString& strText);
    void OnTransferState(ERunState eState);

    VIEW_ORIGIN m_viewOrigin;
    bool m_bOwnsBusy = false;            // the host's busy state is this transfer's to clear
    std::unique_ptr<QObject> m_pBlocker; // holds the page's input during a transfer
    CPopupWork m_transfer;               // last: its worker uses the page
};
