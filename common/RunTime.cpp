/*
 * Turns the share of a run done into elapsed and remaining time and prints both. Update stores the
 * share and the moment together, and the other methods work from that pair, so the figures stand
 * still between updates.
 */
#include "common/RunTime.h"

#include <algorithm>
#include <cstdio>

CRunTimeEstimate::CRunTimeEstimate(CRunClock& clock)
    : m_clock(clock), m_tStart(clock.Now()), m_tLast(m_tStart) {}

void CRunTimeEstimate::Update(double dDone) {
    m_dDone = std::clamp(dDone, 0.0, 1.0);
    m_tLast = m_clock.Now();
}

std::chrono::seconds CRunTimeEstimate::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_tLast - m_tStart);
}

std::optional<std::chrono::seconds> CRunTimeEstimate::Remaining() const {
    const auto elapsed = m_tLast - m_tStart;
    if (m_dDone < kMinDone || elapsed < kMinElapsed)
        return std::nullopt;
    // A quarter done after 60 s gives 60 * 0.75 / 0.25 = 180 s. The kMinDone check above keeps the
    // divisor away from zero.
    const double dSeconds = std::chrono::duration<double>(elapsed).count() * (1.0 - m_dDone) / m_dDone;
    return std::chrono::seconds(static_cast<long long>(dSeconds + 0.5));
}

std::string CRunTimeEstimate::Text() const {
    std::string s = "Elapsed " + FormatRunDuration(Elapsed());
    if (auto remaining = Remaining())
        s += ", remaining about " + FormatRunDuration(*remaining);
    return s;
}

std::string FormatRunDuration(std::chrono::seconds t) {
    long long n = std::max<long long>(0, t.count());
    char sz[32];
    std::snprintf(sz, sizeof sz, "%lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
    return sz;
}
