#pragma once

#include "common/RunControl.h"
#include "speed/CSpeedClock.h"

#include <chrono>

// A run clock in nanoseconds: fine enough that an 8 KiB transfer on fast media never times as 0.
// Production reads the steady clock; a run given another clock (tests) is timed by that one.
class CSteadySpeedClock : public CSpeedClock {
  public:
    explicit CSteadySpeedClock(CRunClock& clock = SteadyRunClock()) : m_clock(clock) {}
    uint64_t Now() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.Now().time_since_epoch()).count());
    }
    uint64_t TicksPerSecond() const override { return 1000000000ull; }

  private:
    CRunClock& m_clock;
};
