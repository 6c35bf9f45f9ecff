/*
 * Supplies the real clock's blocking sleep and one process-wide clock object, built on first use.
 */
#include "common/RunControl.h"

#include <thread>

void CRunClock::SleepFor(Clock::duration d) {
    std::this_thread::sleep_for(d);
}

CRunClock& SteadyRunClock() {
    static CRunClock clock;
    return clock;
}
