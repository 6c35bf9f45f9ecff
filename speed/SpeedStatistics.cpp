/*
 * Reduces the read and write rates of a range test to extremes and means in one pass, then passes
 * copies of both arrays to FindSlowRegions.
 */
#include "speed/SpeedStatistics.h"

#include <algorithm>
#include <limits>

bool ComputeSpeedStatistics(const double* pRead, const double* pWrite, uint32_t nCount,
                            SPEED_STATISTICS& out) {
    // Checked before the count, so a null array fails even when nCount is 0.
    if (!pRead || !pWrite)
        return false;
    SPEED_STATISTICS s;
    // Leaving here avoids dividing by zero below and minima stuck at the largest double.
    if (nCount == 0) {
        out = s;
        return true;
    }
    // The maxima need no seed: they start at 0.0, which suits rates that are never negative.
    s.dMinRead = s.dMinWrite = std::numeric_limits<double>::max();
    double dSumRead = 0.0, dSumWrite = 0.0;
    for (uint32_t k = 0; k < nCount; ++k) {
        s.dMaxRead = std::max(s.dMaxRead, pRead[k]);
        s.dMaxWrite = std::max(s.dMaxWrite, pWrite[k]);
        s.dMinRead = std::min(s.dMinRead, pRead[k]);
        s.dMinWrite = std::min(s.dMinWrite, pWrite[k]);
        dSumRead += pRead[k];
        dSumWrite += pWrite[k];
    }
    s.dAvgRead = dSumRead * (1.0 / nCount);
    s.dAvgWrite = dSumWrite * (1.0 / nCount);
    s.SlowRegions = FindSlowRegions(std::vector<double>(pRead, pRead + nCount),
                                    std::vector<double>(pWrite, pWrite + nCount));
    out = s;
    return true;
}
