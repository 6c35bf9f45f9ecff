#pragma once

#include <cstdint>

// The time source of the speed test. Intervals are whole ticks, so the formulas keep their
// integer per-block division; production counts nanoseconds, tests count milliseconds and move
// time forward themselves.
class CSpeedClock {
  public:
    virtual ~CSpeedClock() = default;
    virtual uint64_t Now() = 0;
    virtual uint64_t TicksPerSecond() const = 0;
};
