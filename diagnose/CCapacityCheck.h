#pragma once

#include "common/RunControl.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

class CPageHost;
class CPageRun;
class CProgressPopup;
class CRunTimeEstimate;
class QWidget;
struct PROBE_RESULT;

// The Diagnose page's capacity check: the capacity probe of a drive, non-destructive (a journal
// keeps what it overwrites), with a progress popup whose Cancel stops it (it still puts the
// card's data back). It runs on the page's one run (CPageRun), so it and the surface test never
// run at once and the page has one state; the start step (which opens the disk and may put back
// an earlier run's data) runs on the worker too, asking through the run's asker.
class CCapacityCheck {
  public:
    // What the check shows on the page besides its popup and boxes.
    struct VIEW {
        std::function<void(const QString& strText, int nIcon)> fnLog;
        std::function<void(bool bBusy)> fnBusy;
        std::function<void(const QString& strTime)> fnTime; // elapsed and remaining time
    };
    CCapacityCheck(CPageRun& run, QWidget* pPage, CPageHost* pHost, VIEW view);
    ~CCapacityCheck();
    CCapacityCheck(const CCapacityCheck&) = delete;
    CCapacityCheck& operator=(const CCapacityCheck&) = delete;

    // Starts the check of strDrive; false, and nothing done, when the page's run is not idle.
    bool Start(const std::string& strDrive, CRunClock& clock);
    // From the start until its closing box has been answered.
    bool IsActive() const { return m_bActive; }

  private:
    void OnTick();
    void ShowTime();
    void End(const QString& strRefusal, bool bDeclined, const PROBE_RESULT* pResult);

    CPageRun& m_run;
    QWidget* m_pPage;
    CPageHost* m_pHost;
    VIEW m_view;
    std::unique_ptr<CProgressPopup> m_pPopup;
    std::unique_ptr<CRunTimeEstimate> m_pRunTime;
    QString m_strTime;
    bool m_bActive = false;
};
