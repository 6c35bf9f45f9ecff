#pragma once

#include <cstdint>

constexpr int PACKET_COUNT = 10;

// The packet test's figures, MB/s of 10^6 bytes, by packet index (g_packetSizes). A size the run
// did not reach, or whose pass failed, keeps 0.0.
struct PACKET_RESULTS {
    double dRead[PACKET_COUNT] = {};
    double dWrite[PACKET_COUNT] = {};
    // The bytes each figure was timed over (0 with the figure).
    uint64_t nReadBytes[PACKET_COUNT] = {};
    uint64_t nWriteBytes[PACKET_COUNT] = {};

    double Read(int nIndex) const { return dRead[nIndex]; }
    double Write(int nIndex) const { return dWrite[nIndex]; }
    void Clear() { *this = PACKET_RESULTS(); }
};
