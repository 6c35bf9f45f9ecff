#pragma once

#include <QWidget>

#include <QList>

class CPageHost;

// Makes Tab visit the widgets in this order (each after the one before it).
void SetTabChain(const QList<QWidget*>& widgets);
// The widgets under pRoot that Tab stops at, in the order Tab visits them now.
QList<QWidget*> TabStopsWithin(QWidget* pRoot);

// Base of the five pages of the main window's tab control.
//
// Contract for a page (CCardDiagDialog, CCardSpeedDlg, CInspectDialog, CTechReportDlg,
// CRecoverDlg):
// - Constructor (CPageHost* pHost, QWidget* pParent); pass both on to CPageBase. The host is the
//   main window (a fake in page tests) and outlives the page. Build the widgets in the
//   constructor; do no device work there.
// - Override OnDriveChanged() to read Host()->GetSelectedDrive() again and refresh. It arrives
//   after every Refresh of the drive list (including the one at start-up; not while the page's
//   own operation runs) and whenever the page's drive changes: the user picks another drive while
//   the page's card has run nothing (pages that have run keep their card), or another medium
//   shows under it; also while the page is hidden.
// - Override OnPageShown() for work that must happen each time the page becomes visible.
// - Both are "posted": the tab control calls PostDriveChanged / PostPageShown, which queue the
//   call, so a page handles it after the handler that posted it has returned. Page tests call
//   the posting functions and then QCoreApplication::processEvents (or QTRY_ ... macros).
// - Long operations call Host()->SetOperationState(true) when they start and (false) when they
//   end; while it is set the tab control refuses to leave this card's page and the window
//   refuses to close (the user may still pick another card, whose pages are their own).
//   A page with a worker thread runs it through CPageRun (ui/CPageRun.h), which holds the run's
//   state and ends every run idle with its worker joined, and overrides IsWorkerRunning(); the
//   window does not close while it returns true. A worker that only reads and ends by itself (the
//   Report's gather after each drive change) is no such operation: the page's destructor joins it.
// - An operation that wrote the disk (or unmounted it) calls Host()->NotifyDiskChanged() when
//   it ends, so every page shows the disk as it is now.
// - Report to the event log with Host()->AddLogLine(text, CPageHost::LogInfo/LogWarning/LogError).
// - Tab visits the page's controls in their reading order (SetTabChain, in the constructor); the
//   main window puts the shown page between the tab bar and the event log.
class CPageBase : public QWidget {
    Q_OBJECT
  public:
    CPageBase(CPageHost* pHost, QWidget* pParent = nullptr);

    CPageHost* Host() const { return m_pHost; }

    // Queue the notifications (the tab control's side).
    void PostDriveChanged();
    void PostPageShown();

    // How many notifications the page has handled so far (for tests and diagnostics).
    int GetDriveChangedCount() const { return m_nDriveChangedCount; }
    int GetPageShownCount() const { return m_nPageShownCount; }

    // True while a worker thread of this page still runs, also after the page has given up the
    // busy state (a stop that timed out): the window must not close under it.
    virtual bool IsWorkerRunning() const { return false; }

  protected:
    virtual void OnDriveChanged() {}
    virtual void OnPageShown() {}

  private:
    void DeliverDriveChanged();
    void DeliverPageShown();

    CPageHost* m_pHost;
    int m_nDriveChangedCount = 0;
    int m_nPageShownCount = 0;
};
