#pragma once

#include <condition_variable>
#include <mutex>

// Lets a controlling thread hold a worker at its next block boundary. Pause and Resume return at
// once; the worker blocks in WaitWhilePaused only between transfers, never inside one.
class CPauseGate {
  public:
    void Pause();
    void Resume();
    bool IsPaused() const;
    void WaitWhilePaused();

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bPaused = false;
};
