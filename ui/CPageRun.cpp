#include "ui/CPageRun.h"

#include <QMetaObject>

void CPageRun::CWorker::Post(std::function<void()> fn) {
    QMetaObject::invokeMethod(&m_run, std::move(fn), Qt::QueuedConnection);
}

void CPageRun::CWorker::SetRunning() {
    Post([&run = m_run] {
        if (run.m_eState == ERunState::Starting)
            run.SetState(ERunState::Running);
    });
}

CPageRun::CPageRun(QWidget* pPage) : m_pPage(pPage) {
    connect(&m_tick, &QTimer::timeout, this, [this] {
        if (m_fnTick)
            m_fnTick();
    });
}

CPageRun::~CPageRun() {
    Abandon();
}

void CPageRun::Abandon() {
    m_tick.stop();
    if (!m_worker.joinable())
        return;
    // The page is going away under a run (the window refuses to close while one runs; tests and
    // a forced shutdown do not): a question the worker waits on is answered no, the run is asked
    // to stop and let out of a pause, and only then is it waited for. Its queued calls go with
    // this object.
    m_pAsker->Cancel();
    m_pControl->RequestStop();
    m_pControl->Gate().Resume();
    m_worker.join();
    m_bAbandoned = true;
}

bool CPageRun::Start(Work fnWork, CRunClock& clock, int nTickMs, std::function<void()> fnTick) {
    if (m_eState != ERunState::Idle)
        return false;
    // A thread of an earlier run has returned and been joined before that run went Idle.
    m_pControl = std::make_unique<CRunControl>(clock);
    m_pAsker = std::make_unique<CWorkerAsker>(m_pPage);
    m_pWorker.reset(new CWorker(*this, *m_pControl, *m_pAsker));
    m_fnTick = std::move(fnTick);
    SetState(ERunState::Starting);
    m_worker = std::thread([this, fnWork = std::move(fnWork), pWorker = m_pWorker.get()] {
        Closing fnClosing = fnWork(*pWorker);
        // The thread's return is its last event, queued behind everything it posted.
        pWorker->Post([this, fnClosing = std::move(fnClosing)] { OnWorkerReturned(fnClosing); });
    });
    if (nTickMs > 0)
        m_tick.start(nTickMs);
    return true;
}

bool CPageRun::RequestStop() {
    if (m_eState != ERunState::Starting && m_eState != ERunState::Running)
        return false;
    m_pControl->RequestStop();
    m_pControl->Gate().Resume();
    SetState(ERunState::Stopping);
    return true;
}

void CPageRun::OnWorkerReturned(const Closing& fnClosing) {
    // An abandoned run has no page left to close it on.
    if (m_bAbandoned)
        return;
    m_tick.stop();
    m_worker.join();
    SetState(ERunState::Finished);
    if (fnClosing)
        fnClosing();
    SetState(ERunState::Idle);
}

void CPageRun::SetState(ERunState eState) {
    m_eState = eState;
    if (m_fnStateChanged)
        m_fnStateChanged(eState);
}
