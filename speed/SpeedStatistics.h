#pragma once

#include "common/SlowRegions.h"

#include <cstdint>
#include <vector>

// Minimum, maximum and mean of a full range test (MB/s of 1048576 bytes), and where it was slow.
struct SPEED_STATISTICS {
    double dMinRead = 0.0;
    double dMinWrite = 0.0;
    double dMaxRead = 0.0;
    double dMaxWrite = 0.0;
    double dAvgRead = 0.0;
    double dAvgWrite = 0.0;
    // The stretches far below the run's median (FindSlowRegions), read and write apart.
    std::vector<SLOW_REGION> SlowRegions;
};

// Over positions 0..nCount-1; positions a stopped or failed run did not reach are 0.0 and count
// like measured ones for the figures, and as not measured for the slow regions. False (out unchanged) when
// the arrays are not set; a run of no positions gives all zeros.
bool ComputeSpeedStatistics(const double* pRead, const double* pWrite, uint32_t nCount,
                            SPEED_STATISTICS& out);
