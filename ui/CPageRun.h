#pragma once

#include "common/RunControl.h"
#include "ui/CWorkerAsker.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <thread>

class QWidget;

// Where a page stands with its long operation. One value, changed only here:
//   Idle     -> Starting  Start: the worker thread is made (it may first prepare the disk and ask)
//   Starting -> Running   the worker says its start step is done (a queued event)
//   Starting, Running -> Stopping  the user's stop was passed to the run
//   any      -> Finished  the worker's thread has returned (its last queued event) and is joined
//   Finished -> Idle      the run's closing words are given
// How the run ended (all done, a stop, an error rule, a vanished card, a refused start) is the
// worker's business and decides only the closing words, never whether the run ends: every run
// ends in Idle with its worker joined, whatever ended it.
enum class ERunState { Idle, Starting, Running, Stopping, Finished };

// One run of a page's worker at a time. The worker reaches the page only through queued calls
// (Post, in order), its asker and its control's progress; the page never waits for the worker
// except to join a thread that has returned, or in the destructor, which first answers every
// question of the worker no and asks it to stop, so it never waits on a worker that waits on it.
class CPageRun : public QObject {
    Q_OBJECT
  public:
    // The worker thread's side of the run.
    class CWorker {
      public:
        CRunControl& Control() { return *m_pControl; }
        // Questions and notices as boxes over the page; answered no once the page goes away.
        CAsker& Asker() { return *m_pAsker; }
        // Runs fn on the user-interface thread, after everything posted before it.
        void Post(std::function<void()> fn);
        // The start step is done: Starting -> Running, in order with the posted calls.
        void SetRunning();

      private:
        friend class CPageRun;
        CWorker(CPageRun& run, CRunControl& control, CWorkerAsker& asker)
            : m_run(run), m_pControl(&control), m_pAsker(&asker) {}
        CPageRun& m_run;
        CRunControl* m_pControl;
        CWorkerAsker* m_pAsker;
    };
    // The closing words of a run, given on the user-interface thread once its worker is joined.
    using Closing = std::function<void()>;
    // The run's work, on the worker thread; returns its closing words.
    using Work = std::function<Closing(CWorker&)>;

    // pPage: the page whose boxes the asker shows; it must outlive this object.
    explicit CPageRun(QWidget* pPage);
    ~CPageRun() override;

    ERunState State() const { return m_eState; }
    bool IsIdle() const { return m_eState == ERunState::Idle; }
    bool IsWorkerAlive() const { return m_worker.joinable(); }
    bool IsTicking() const { return m_tick.isActive(); }

    // Idle -> Starting: fnWork on a new thread with a fresh control on clock; fnTick every nTickMs
    // on this thread until the worker has returned. False, and nothing done, unless Idle.
    bool Start(Work fnWork, CRunClock& clock = SteadyRunClock(), int nTickMs = 0,
               std::function<void()> fnTick = {});
    // For the page's destructor, before anything the worker uses goes: answers the worker's
    // questions no, asks it to stop, lifts a pause and joins it. Its queued calls are dropped.
    void Abandon();
    // Starting, Running -> Stopping: asks the run to stop and lifts a pause. False otherwise.
    bool RequestStop();
    // The control of the run in hand, or of the last one (its last progress); null before the first.
    CRunControl* Control() const { return m_pControl.get(); }

    // Called on every change of state, on this thread.
    std::function<void(ERunState)> m_fnStateChanged;

  private:
    void SetState(ERunState eState);
    void OnWorkerReturned(const Closing& fnClosing);

    QWidget* m_pPage;
    ERunState m_eState = ERunState::Idle;
    std::unique_ptr<CRunControl> m_pControl;
    std::unique_ptr<CWorkerAsker> m_pAsker;
    std::unique_ptr<CWorker> m_pWorker;
    std::thread m_worker;
    QTimer m_tick;
    std::function<void()> m_fnTick;
    bool m_bAbandoned = false;
};
