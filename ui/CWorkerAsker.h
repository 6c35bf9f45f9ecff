#pragma once

#include "common/Ask.h"

class QWidget;

// An asker for a start step that runs on a worker thread (it opens disks or puts data back, so
// it may not run on the user-interface thread): each question and notice is shown as a message
// box over the page on the user-interface thread, and the worker waits for the answer.
// Must not be used on the user-interface thread itself (that would wait for itself).
class CWorkerAsker : public CAsker {
  public:
    explicit CWorkerAsker(QWidget* pParent) : m_pParent(pParent) {}
    bool Ask(const ASK_MESSAGE& message) override;
    void Tell(const ASK_MESSAGE& message) override;

  private:
    QWidget* m_pParent;
};
