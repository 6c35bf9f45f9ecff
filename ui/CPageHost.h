#pragma once

#include <QString>

struct VERDICT;

// What a page needs from the main window: its drive, the event log and the busy state. The main
// window gives each card's set of pages one (app/CCardPages.h); page tests use a small fake.
class CPageHost {
  public:
    enum LogIcon { LogInfo = 0, LogWarning = 1, LogError = 2 };

    virtual ~CPageHost() = default;
    // The drive id of the page's card ("/dev/sdb" or an image path): the selected item when the
    // pages were given it; empty when none.
    virtual QString GetSelectedDrive() const = 0;
    virtual void AddLogLine(const QString& strText, int nIcon) = 0;
    virtual int SetOperationState(bool bRunning) = 0;
    virtual bool IsOperationInProgress() const = 0;
    // The selected disk's contents or mounts have changed (a test, a format, a commit): every
    // page hears OnDriveChanged again.
    virtual void NotifyDiskChanged() {}
    // What a run concluded about the page's disk (a surface test, a capacity check), once it is
    // known: the window marks the card with it.
    virtual void ReportVerdict(const VERDICT&) {}
};
