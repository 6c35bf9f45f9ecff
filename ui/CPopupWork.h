#pragma once

#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class CProgressPopup;
class QObject;
class QWidget;

// A page's disk work on a worker thread, with the progress popup on the user-interface thread.
//
//   CPopupWork work(this, "Accessing media");
//   work.Run([&] {                                           // on the worker
//       ... questions through a CWorkerAsker, opening the disk ...
//       work.Begin("Writing to media, please wait...");      // the popup comes up at 0 %
//       for (...) { work.SetPercent(k * 100 / n); ... }
//   });
//   // back on the user-interface thread: the worker has ended, the popup is gone
//
// Run keeps handling the thread's events while it waits (the popup, repaints, the message boxes
// a CWorkerAsker puts up), so the window stays alive however long the disk takes; the caller
// keeps the user from starting anything else meanwhile (the busy state, its own controls). The
// popup's Cancel button only hides it, as for work on the user-interface thread: the work runs
// to its end.
class CPopupWork {
  public:
    CPopupWork(QWidget* pOver, const QString& strTitle);
    ~CPopupWork();
    CPopupWork(const CPopupWork&) = delete;
    CPopupWork& operator=(const CPopupWork&) = delete;

    // Runs fnWork on a new thread and returns once it has returned.
    void Run(const std::function<void()>& fnWork);

    // From the worker: puts up the popup (centred over the page) with this text.
    void Begin(const QString& strMessage);
    // From the worker: the bar's position in percent.
    void SetPercent(int nPercent) { m_nPercent.store(nPercent, std::memory_order_relaxed); }

  private:
    QPointer<QWidget> m_pOver;
    QString m_strTitle;
    std::unique_ptr<QObject> m_pContext; // receives the worker's calls on this thread
    std::unique_ptr<CProgressPopup> m_pPopup;
    std::atomic<int> m_nPercent{0};
};
