#pragma once

#include "speed/CSpeedClock.h"

#include <chrono>

// steady_clock in nanoseconds: fine enough that an 8 KiB transfer on fast media never times as 0.
class CSteadySpeedClock : public CSpeedClock {
  public:
    uint64_t Now() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    uint64_t TicksPerSecond() const override { return 1000000000ull; }
};
