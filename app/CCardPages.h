#pragma once

#include "app/CVornikTabCtrl.h"
#include "ui/CPageHost.h"

#include <QList>
#include <QString>

class CVornikDlg;

// One row of an event log, as it was added.
struct LOG_ROW {
    QString strTime;
    int nIcon = 0;
    QString strText;
};

// The host of one set of pages: the card they work on and their own event log. The card is the
// one the selector showed when the set was bound to it, and stays the set's while its pages run
// or hold a run's result, whatever the selector shows since. The window's own lines (refreshes,
// drives that came and went) go to every set's log.
class CCardPages : public CPageHost {
  public:
    explicit CCardPages(CVornikDlg& dlg) : m_dlg(dlg) {}

    // CPageHost, for this set's pages.
    QString GetSelectedDrive() const override { return m_strDrive; }
    void AddLogLine(const QString& strText, int nIcon) override;
    int SetOperationState(bool bRunning) override;
    // This set's operation, or the window held as a whole (a put-back at start-up).
    bool IsOperationInProgress() const override;
    void NotifyDiskChanged() override;
    void ReportVerdict(const VERDICT& verdict) override;

    CVornikDlg& m_dlg;
    CVornikTabCtrl::PAGE_SET* m_pSet = nullptr;
    QString m_strDrive;     // the card's drive id ("" while none is listed)
    QString m_strName;      // its entry in the selector, as last listed
    bool m_bBusy = false;   // an operation of this set's pages runs
    bool m_bHasRun = false; // its pages have run an operation: they keep their card
    QList<LOG_ROW> m_log;
};
