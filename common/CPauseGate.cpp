/*
 * Holds a worker thread on a condition variable until another thread clears the shared flag.
 */
#include "common/CPauseGate.h"

void CPauseGate::Pause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPaused = true;
}

void CPauseGate::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bPaused = false;
    }
    m_cv.notify_all();
}

bool CPauseGate::IsPaused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPaused;
}

void CPauseGate::WaitWhilePaused() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked under the lock, so spurious wakeups keep waiting.
    m_cv.wait(lock, [this] { return !m_bPaused; });
}
