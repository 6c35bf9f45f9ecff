#pragma once

#include "common/RunControl.h"
#include "common/RunTime.h"

#include <cstdint>
#include <memory>
#include <string>

// What a running speed test is doing, in words, from its control's progress snapshot
// (SPEED_ACTION_*): "Data packet test: 4 of 10 sizes done", "Random 4 KiB transfers",
// "Full range test: 1234 of 30436 MiB done (4%)"; empty once the run is idle.
std::string SpeedProgressText(const RUN_PROGRESS& progress, uint32_t nRangeCount);

// Elapsed and remaining time of a speed run, for the page's time line and the command line's
// progress line. The packet and random-transfer parts take seconds and their length does not
// follow from their share done; the full range test, which takes nearly all of a run's time on
// any card, moves the same bytes per step, so the remaining time is that part's own estimate
// and is unknown before it (CRunTimeEstimate says when it becomes known).
class CSpeedRunTime {
  public:
    // Made when the run starts, on the run's clock.
    explicit CSpeedRunTime(CRunClock& clock);

    // Call each time progress is shown; nRangeCount: the MiB positions of the range test.
    void Update(const RUN_PROGRESS& progress, uint32_t nRangeCount);
    // "Elapsed 0:00:12, remaining about 0:10:40"; "Elapsed 0:00:04" while the rest is unknown.
    std::string Text() const;

  private:
    CRunClock& m_clock;
    CRunTimeEstimate m_run;
    std::unique_ptr<CRunTimeEstimate> m_pRange;
};
