#pragma once

#include "common/RunControl.h"

#include <mutex>

// A clock that only moves when the run sleeps or the test advances it, so waits cost no real
// time and every interval is known exactly.
class CFakeRunClock : public CRunClock {
  public:
    Clock::time_point Now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void SleepFor(Clock::duration d) override { Advance(d); }
    void Advance(Clock::duration d) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += d;
        m_slept += d;
    }
    // Everything slept or advanced so far.
    Clock::duration Slept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slept;
    }

  private:
    std::mutex m_mutex;
    Clock::time_point m_now{};
    Clock::duration m_slept{};
};
