#pragma once

#include "app/CDriveComboBox.h"
#include "app/CVornikTabCtrl.h"
#include "device/DriveWatcher.h"
#include "ui/CGradientButton.h"
#include "ui/CPageHost.h"
#include "ui/CPopupWork.h"

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

// The main window: drive selector, Refresh, "Open image...", the page tabs and the event log.
// It is the CPageHost of every page.
class CVornikDlg : public QDialog, public CPageHost {
    Q_OBJECT
  public:
    explicit CVornikDlg(QWidget* pParent = nullptr);

    // The start-up sequence: log, pages, drive list, first Refresh. Called once, after the
    // drive selector has been given its sources.
    void InitDialog();

    // CPageHost
    QString GetSelectedDrive() const override;
    void AddLogLine(const QString& strText, int nIcon) override;
    int SetOperationState(bool bRunning) override;
    bool IsOperationInProgress() const override;
    void NotifyDiskChanged() override;

    // The page window at nIndex (0 Diagnose .. 4 Recover), null when there is none.
    QWidget* GetPageWindow(int nIndex) const;

    // Refills the drive list keeping the selected drive while it is still there.
    void OnRefresh();
    // The drive watcher's events, gathered for a moment (one insertion brings several): refills
    // the list keeping the selection, logs what came and went, and tells the pages when the
    // selected drive is another one (or shows another name: a new medium). While an operation
    // runs the list stays as it is (it is locked, and the run keeps its disk); the refill comes
    // when it ends.
    void OnDrivesChanged();
    // Where the live list's events come from ("udisks2", "udev", "kernel uevents"), empty when
    // no source could be used (Refresh then is the only way).
    QString LiveSourceName() const;
    void OnSelchangeDrive();
    void OnOpenImage();
    void OnAbout();
    // Offers the demo card (creating it first) when nothing else is there to work on.
    void OfferDemoCard();
    // Offers back, one question per journal, the data interrupted runs left in the cache folder
    // (device/JournalOffer.h); the questions and the put-back run on a worker thread under a
    // progress popup, the window busy until it ends. Queued once by InitDialog, so the window is
    // up before the first question.
    void OfferJournalRestores();
    // Adds a device or image to the selector, selects it and tells the pages.
    void OpenDrive(const QString& strId);

    // The guards of closing: refuse while an operation runs or a page's worker thread is still
    // winding down.
    void accept() override;
    void reject() override;

    QTreeWidget m_listLog;
    CVornikTabCtrl m_tabPages;
    CGradientButton m_btnRefresh;
    CDriveComboBox m_cmbDrive;
    CGradientButton m_btnOpenImage;
    QToolButton* m_pBtnAbout = nullptr;

  protected:
    void keyPressEvent(QKeyEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;

  private:
    bool CanClose();
    // Refills the drive list, selects strSelect (the first drive when it is gone or empty), logs
    // the outcome (the refresh and the count of removable drives only with bLogRefresh; named
    // drives that cannot be used always) and tells the pages.
    void RefreshDrives(const QString& strSelect, bool bLogRefresh);

    QLabel m_lblSelect;
    QIcon m_logIcons[3];
    bool m_bLogAtEnd = true; // the log shows its newest row
    bool m_bInitialised = false;
    bool m_bColumnsSized = false;
    QTimer m_timerDrives;
    bool m_bDrivesChanged = false;
    // The start-up put-back of left journals; its worker is joined before the window goes.
    std::unique_ptr<CPopupWork> m_pJournalWork;
    // Last: stopped before anything its events reach goes away.
    std::unique_ptr<CDriveWatcher> m_pWatcher;
};
