#pragma once

#include "common/RunControl.h"

#include <chrono>
#include <optional>
#include <string>

// Elapsed and remaining time of a long run, for the progress line of the command line and the
// label of the page alike. Made when the run starts; the front end feeds it the share of the run
// done so far (from RUN_PROGRESS) each time it shows progress, and reads the run's clock.
//
// The remaining time is the elapsed time scaled by what is left, from the average rate since
// the start: flash media slow down and speed up in bursts, and a short window would make the
// figure jump. It stays unknown until enough of the run is done for the rate to mean something.
class CRunTimeEstimate {
  public:
    explicit CRunTimeEstimate(CRunClock& clock);

    // dDone: share of the whole run done, 0 to 1 (values outside are clamped).
    void Update(double dDone);

    std::chrono::seconds Elapsed() const;
    std::optional<std::chrono::seconds> Remaining() const;

    // "Elapsed 0:03:12, remaining about 0:10:40"; "Elapsed 0:00:02" while the rest is unknown.
    std::string Text() const;

    // The estimate needs at least this much of the run and this much time behind it.
    static constexpr double kMinDone = 0.01;
    static constexpr std::chrono::seconds kMinElapsed{5};

  private:
    CRunClock& m_clock;
    CRunClock::Clock::time_point m_tStart;
    CRunClock::Clock::time_point m_tLast;
    double m_dDone = 0;
};

// "0:03:12", "12:00:05": hours (as many digits as needed), minutes, seconds.
std::string FormatRunDuration(std::chrono::seconds t);
