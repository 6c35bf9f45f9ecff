#pragma once

#include "common/Ask.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class QWidget;

// An asker for a step that runs on a worker thread (it opens disks or puts data back, so it may
// not run on the user-interface thread): each question and notice is queued to the page, shown
// there as a message box, and the worker waits for the answer. The user-interface thread never
// waits for the worker here, so it can always Cancel: every question waiting and every later one
// is then answered no at once and notices are dropped, which lets an owner join a worker that was
// asking. Must not be used on the user-interface thread itself (that would wait for itself).
class CWorkerAsker : public CAsker {
  public:
    explicit CWorkerAsker(QWidget* pParent);
    bool Ask(const ASK_MESSAGE& message) override;
    void Tell(const ASK_MESSAGE& message) override;

    // From any thread; for good.
    void Cancel();
    bool IsCancelled() const;

  private:
    struct STATE {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool bCancelled = false;
        uint64_t nAnswered = 0; // questions answered so far, in the order they were asked
        bool bLastYes = false;
    };
    bool Put(const ASK_MESSAGE& message, bool bQuestion);

    QWidget* m_pParent;
    // Shared with the queued calls, which may run after the asker is gone (they then do nothing).
    std::shared_ptr<STATE> m_pState;
    uint64_t m_nAsked = 0; // worker side only
};
