#include "ui/CWorkerAsker.h"

#include "ui/CBoxAsker.h"

#include <QMetaObject>
#include <QWidget>

CWorkerAsker::CWorkerAsker(QWidget* pParent) : m_pParent(pParent), m_pState(std::make_shared<STATE>()) {}

bool CWorkerAsker::Put(const ASK_MESSAGE& message, bool bQuestion) {
    const uint64_t nTicket = ++m_nAsked;
    {
        std::lock_guard lock(m_pState->mutex);
        if (m_pState->bCancelled)
            return false;
    }
    // The box is shown by the page's event loop, so the call runs only while the page lives; a
    // page that is gone takes the call with it, and its owner has cancelled the asker before that.
    QMetaObject::invokeMethod(
        m_pParent,
        [pState = m_pState, pParent = m_pParent, message, bQuestion] {
            {
                std::lock_guard lock(pState->mutex);
                if (pState->bCancelled)
                    return;
            }
            bool bYes = false;
            if (bQuestion)
                bYes = CBoxAsker(pParent).Ask(message);
            else
                CBoxAsker(pParent).Tell(message);
            std::lock_guard lock(pState->mutex);
            ++pState->nAnswered;
            pState->bLastYes = bYes;
            pState->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_pState->mutex);
    m_pState->cv.wait(lock, [&] { return m_pState->bCancelled || m_pState->nAnswered >= nTicket; });
    return !m_pState->bCancelled && m_pState->bLastYes;
}

bool CWorkerAsker::Ask(const ASK_MESSAGE& message) {
    return Put(message, true);
}

void CWorkerAsker::Tell(const ASK_MESSAGE& message) {
    Put(message, false);
}

void CWorkerAsker::Cancel() {
    std::lock_guard lock(m_pState->mutex);
    m_pState->bCancelled = true;
    m_pState->cv.notify_all();
}

bool CWorkerAsker::IsCancelled() const {
    std::lock_guard lock(m_pState->mutex);
    return m_pState->bCancelled;
}
