/*
 * Ties one CPageRun to a progress popup. The worker only stores its percentage in an atomic and
 * posts calls; a 30 ms tick on the user-interface thread copies that value to the bar, so widgets
 * are touched on that thread alone.
 */
#include "ui/CPopupWork.h"

#include "ui/CProgressPopup.h"

#include <QWidget>

void CPopupWork::CJob::Begin(const QString& strMessage) {
    // Zeroed before the call is queued, so a SetPercent made after Begin is not overwritten by it.
    m_work.m_nPercent.store(0, std::memory_order_relaxed);
    m_worker.Post([pWork = &m_work, strMessage] { pWork->ShowPopup(strMessage); });
}

CPopupWork::CPopupWork(QWidget* pOver, const QString& strTitle)
    : m_pOver(pOver), m_strTitle(strTitle), m_run(pOver) {
    m_run.m_fnStateChanged = [this](ERunState eState) {
        // The popup goes before the closing words, which may show a box of their own.
        if (eState == ERunState::Finished)
            ClosePopup();
        if (m_fnStateChanged)
            m_fnStateChanged(eState);
    };
}

CPopupWork::~CPopupWork() {
    m_run.Abandon();
}

bool CPopupWork::Start(Work fnWork) {
    if (!m_run.IsIdle())
        return false;
    m_nPercent.store(0, std::memory_order_relaxed);
    m_nTick = 0;
    return m_run.Start(
        [this, fnWork = std::move(fnWork)](CPageRun::CWorker& worker) {
            CJob job(*this, worker);
            return fnWork(job);
        },
        SteadyRunClock(), 30, [this] { OnTick(); });
}

void CPopupWork::ShowPopup(const QString& strMessage) {
    if (!m_pPopup) {
        QWidget* pOver = m_pOver.data();
        m_pPopup = std::make_unique<CProgressPopup>(pOver ? pOver->window() : nullptr, m_strTitle, false);
        if (pOver)
            m_pPopup->CenterOver(pOver);
        if (m_bPulse)
            m_pPopup->HideCancelButton(true);
    }
    m_pPopup->SetPosition(0);
    m_pPopup->SetMessage(strMessage);
    m_pPopup->ShowPopup();
}

// In pulse mode the bar gains one percent every second tick, about 60 ms: tick 201 gives 100, tick
// 202 starts again at 0.
void CPopupWork::OnTick() {
    ++m_nTick;
    if (m_pPopup)
        m_pPopup->SetPosition(m_bPulse ? (m_nTick / 2) % 101 : m_nPercent.load(std::memory_order_relaxed));
}

void CPopupWork::ClosePopup() {
    if (!m_pPopup)
        return;
    // The worker may have stored its last percentage after the last tick, so it is read once more.
    if (!m_bPulse)
        m_pPopup->SetPosition(m_nPercent.load(std::memory_order_relaxed));
    m_pPopup->DestroyWindow();
    m_pPopup.reset();
}
