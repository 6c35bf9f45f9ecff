#pragma once

#include "ui/CPageRun.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class CProgressPopup;
class QWidget;

// Disk work of a page (or of the main window) on a worker thread, with the progress popup on the
// user-interface thread. Start returns at once; nothing waits for the worker and no event loop is
// run inside another:
//
//   m_work.Start([this, ...](CPopupWork::CJob& job) -> CPageRun::Closing {   // on the worker
//       ... questions through job.Asker(), opening the disk ...
//       job.Begin("Writing to media, please wait...");      // the popup comes up at 0 %
//       for (...) { job.SetPercent(k * 100 / n); ... }
//       return [this, outcome] { ... };                     // the closing words, on this thread
//   });
//
// It is one run (CPageRun) with its states: Starting until the work has returned, then Finished
// (the worker joined, the popup gone), the closing words, then Idle; m_fnStateChanged hears each
// change, so the owner sets its busy state on Starting and clears it on Finished whatever the work
// did. Start is refused unless Idle, so a second transfer never starts over a first. The popup's
// Cancel button only hides it: the work runs to its end.
class CPopupWork {
  public:
    // The worker thread's side.
    class CJob {
      public:
        // Questions and notices as boxes over the owner; answered no once the owner goes away.
        CAsker& Asker() { return m_worker.Asker(); }
        // Puts up the popup (centred over the owner) with this text, after what was posted before.
        void Begin(const QString& strMessage);
        // The bar's position in percent.
        void SetPercent(int nPercent) { m_work.m_nPercent.store(nPercent, std::memory_order_relaxed); }
        // Runs fn on the user-interface thread, in order with Begin.
        void Post(std::function<void()> fn) { m_worker.Post(std::move(fn)); }

      private:
        friend class CPopupWork;
        CJob(CPopupWork& work, CPageRun::CWorker& worker) : m_work(work), m_worker(worker) {}
        CPopupWork& m_work;
        CPageRun::CWorker& m_worker;
    };
    using Work = std::function<CPageRun::Closing(CJob&)>;

    // pOver: the owner, over which the popup and the boxes show; it must outlive this object.
    CPopupWork(QWidget* pOver, const QString& strTitle);
    ~CPopupWork();
    CPopupWork(const CPopupWork&) = delete;
    CPopupWork& operator=(const CPopupWork&) = delete;

    // Idle -> Starting: fnWork on a new thread. False, and nothing done, unless Idle.
    bool Start(Work fnWork);
    ERunState State() const { return m_run.State(); }
    bool IsIdle() const { return m_run.IsIdle(); }
    bool IsWorkerAlive() const { return m_run.IsWorkerAlive(); }
    // For the owner's destructor: answers the worker's questions no and joins it.
    void Abandon() { m_run.Abandon(); }

    // For work with no share to show: the bar moves by itself to say the program is at work, and
    // the popup has no Cancel button.
    void SetPulse(bool bPulse) { m_bPulse = bPulse; }

    // Called on every change of state, on this thread.
    std::function<void(ERunState)> m_fnStateChanged;

  private:
    void ShowPopup(const QString& strMessage);
    void OnTick();
    void ClosePopup();

    QPointer<QWidget> m_pOver;
    QString m_strTitle;
    bool m_bPulse = false;
    int m_nTick = 0;
    std::unique_ptr<CProgressPopup> m_pPopup;
    std::atomic<int> m_nPercent{0};
    CPageRun m_run; // last: its worker uses everything above
};
