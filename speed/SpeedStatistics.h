#pragma once

#include <cstdint>

// Minimum, maximum and mean of a full range test (MB/s of 1048576 bytes).
struct SPEED_STATISTICS {
    double dMinRead = 0.0;
    double dMinWrite = 0.0;
    double dMaxRead = 0.0;
    double dMaxWrite = 0.0;
    double dAvgRead = 0.0;
    double dAvgWrite = 0.0;
};

// Over positions 0..nCount-1; positions a stopped or failed run did not reach are 0.0 and count
// like measured ones. False (out unchanged) when the arrays are not set; a run of no positions
// gives all zeros.
bool ComputeSpeedStatistics(const double* pRead, const double* pWrite, uint32_t nCount,
                            SPEED_STATISTICS& out);
