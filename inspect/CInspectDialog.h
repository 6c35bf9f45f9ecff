#pragma once

#include "inspect/CHexEditBase.h"
#include "inspect/CommitStart.h"
#include "inspect/InspectWindow.h"
#include "ui/CPageBase.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <functional>

class CPopupWork;

// The Inspect page: 1, 2 or 4 MiB of the selected disk at a MiB position in the hex view, read
// when the page is shown and after every completed move of the position, size change or Reload;
// Commit writes the (edited) window back. Reading and writing (with Commit's questions, unmount
// and open) run on a worker thread in 512 KiB chunks under the progress popup; meanwhile the page
// is busy and takes no input, and ReadBuffer and OnCommit return when the transfer has ended.
class CInspectDialog : public CPageBase {
    Q_OBJECT
  public:
    CInspectDialog(CPageHost* pHost, QWidget* pParent = nullptr);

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
    bool IsWorkerRunning() const override { return m_bTransferRunning; }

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
    // Runs fnWork on a worker thread under the "Accessing media" popup (ui/CPopupWork.h), with
    // the page busy and its input held; returns when it has ended.
    void RunTransfer(const std::function<void(CPopupWork&)>& fnWork);

    VIEW_ORIGIN m_viewOrigin;
    bool m_bTransferRunning = false;
};
