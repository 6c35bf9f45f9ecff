#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A stretch of the card that moved data far slower than the card as a whole: at least one whole
// MiB position whose rate fell below a third of the run's median rate in that direction.
struct SLOW_REGION {
    uint64_t nFirstMiB = 0;
    uint64_t nLastMiB = 0; // inclusive
    bool bWrite = false;
    double dRate = 0.0;   // MB/s (1048576 bytes) over the whole region: its bytes over its time
    double dFactor = 0.0; // the run's median rate over dRate
};

// Per-MiB rates of one direction, built from timed transfers of any size and alignment: each
// transfer's bytes and time are shared out over the MiB positions it covers.
class CMiBRateSeries {
  public:
    explicit CMiBRateSeries(uint64_t nPositions = 0) : m_bytes(nPositions), m_seconds(nPositions) {}
    void AddTransfer(uint64_t nOffset, uint64_t nBytes, double dSeconds);
    // MB/s per position; 0.0 where nothing was timed (no bytes, or a clock that did not move).
    std::vector<double> Rates() const;

  private:
    std::vector<uint64_t> m_bytes;
    std::vector<double> m_seconds;
};

// The slow regions of one direction. pRates[k] is the rate of MiB k; positions at 0.0 (or not a
// finite positive number) were not measured: they neither count towards the median nor belong
// to a region, so a gap in the measurement splits a region. Neighbouring slow positions merge
// into one region. A region that cost less than kMinSlowRegionSeconds beyond what the median
// rate would have taken is left out: on a fast medium that is a scheduling hiccup, not the card.
// Ordered by position.
constexpr double kMinSlowRegionSeconds = 0.1;
// A position is slow below the median rate over this. A stretch slowed to a quarter measures a
// little faster than that (every transfer has a fixed cost of its own); confirming each stretch
// by timing it again keeps the noise of a busy machine out.
constexpr double kSlowFactor = 3.0;
std::vector<SLOW_REGION> FindSlowRegions(const double* pRates, uint64_t nCount, bool bWrite);

// Read and write regions together, ordered by position, read before write where both start.
std::vector<SLOW_REGION> FindSlowRegions(const std::vector<double>& readRates,
                                         const std::vector<double>& writeRates);

// "MiB 100–119: write 4.9 MB/s, 10× slower than the rest of the card." ("MiB 7: ..." for one
// position; the numbers inclusive, joined by an en dash).
std::string SlowRegionLine(const SLOW_REGION& region);

// A JSON array of {"first_mib","last_mib","direction":"read"|"write","rate","factor"}.
std::string SlowRegionsJson(const std::vector<SLOW_REGION>& regions);
