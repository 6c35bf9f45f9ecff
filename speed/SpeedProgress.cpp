/*
 * Words the state of a running test and its time line. Text shows what the last Update left, so
 * Update must come first each time progress is shown.
 */
#include "speed/SpeedProgress.h"

#include "speed/SpeedTest.h"

std::string SpeedProgressText(const RUN_PROGRESS& progress, uint32_t nRangeCount) {
    const uint64_t nDone = progress.nPosition;
    switch (progress.nAction.load()) {
    case SPEED_ACTION_PACKETS:
        return "Data packet test: " + std::to_string(nDone) + " of " + std::to_string(PACKET_COUNT) +
               " sizes done";
    case SPEED_ACTION_RANDOM:
        return "Random 4 KiB transfers";
    case SPEED_ACTION_RANGE:
        return "Full range test: " + std::to_string(nDone) + " of " + std::to_string(nRangeCount) +
               " MiB done (" + std::to_string(progress.nPercent.load()) + "%)";
    default:
        return std::string();
    }
}

CSpeedRunTime::CSpeedRunTime(CRunClock& clock) : m_clock(clock), m_run(clock) {}

void CSpeedRunTime::Update(const RUN_PROGRESS& progress, uint32_t nRangeCount) {
    // A share of 0.0 keeps this estimate to elapsed time; the remaining time is asked of m_pRange
    // alone.
    m_run.Update(0.0);
    if (progress.nAction != SPEED_ACTION_RANGE)
        return;
    // Made at the first update inside the range test, so the earlier parts stay out of its
    // estimate.
    if (!m_pRange)
        m_pRange = std::make_unique<CRunTimeEstimate>(m_clock);
    // Position 7609 of 30436 gives 0.25; a count of 0 gives 1.0 instead of a division by zero.
    m_pRange->Update(nRangeCount ? double(progress.nPosition) / double(nRangeCount) : 1.0);
}

std::string CSpeedRunTime::Text() const {
    std::string s = "Elapsed " + FormatRunDuration(m_run.Elapsed());
    if (m_pRange)
        if (auto remaining = m_pRange->Remaining())
            s += ", remaining about " + FormatRunDuration(*remaining);
    return s;
}
