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

// The Inspect page: 1, 2 or 4 MiB of the selected disk at a MiB position in the hex view, read
// when the page is shown and after every completed move of the position, size change or Reload;
// Commit writes the (edited) window back. Reading and writing run on the user-interface thread
// in 512 KiB chunks under the progress popup; the page does not mark itself busy.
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
    // Writes the view through a commit PrepareCommit made ready.
    void WriteBuffer(PREPARED_COMMIT commit);
    void UpdatePositionLabel();
    int GetMediumSizeMB() const;
    // Where the bytes in the view were read from (or written to) last.
    const VIEW_ORIGIN& GetViewOrigin() const { return m_viewOrigin; }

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

    VIEW_ORIGIN m_viewOrigin;
};
