/*
 * Shares timed transfers out over MiB positions, turns the sums into rates and finds the stretches
 * far below the median. Each direction is scanned on its own against its own median, and the two
 * lists are merged only afterwards. A rate of 0.0 travels through as "not measured". The last two
 * functions print the finished regions as a sentence and as JSON.
 */
#include "common/SlowRegions.h"

#include "common/Units.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

bool Measured(double d) {
    return std::isfinite(d) && d > 0.0;
}

std::string Fixed(double d, int nDecimals) {
    char sz[64];
    // to_chars writes a decimal point whatever the locale, which the JSON needs. A number too long
    // for the buffer comes out as "0".
    auto r = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::fixed, nDecimals);
    return r.ec == std::errc() ? std::string(sz, r.ptr) : std::string("0");
}

// One decimal as the figures are usually shown; two below 1 MB/s so that a crawl is not "0.0".
std::string RateText(double d) {
    return Fixed(d, d < 1.0 ? 2 : 1);
}

} // namespace

void CMiBRateSeries::AddTransfer(uint64_t nOffset, uint64_t nBytes, double dSeconds) {
    if (nBytes == 0)
        return;
    const uint64_t nEnd = nOffset + nBytes;
    // A transfer of 2 MiB from offset 512 KiB that took 0.4 s gives position 0 half a MiB and 0.1
    // s, position 1 a whole MiB and 0.2 s, position 2 the rest. Whatever lies past the series is
    // dropped together with its share of the time.
    for (uint64_t k = nOffset / kMiB; k < m_bytes.size() && k * kMiB < nEnd; ++k) {
        const uint64_t nPart = std::min(nEnd, (k + 1) * kMiB) - std::max(nOffset, k * kMiB);
        m_bytes[k] += nPart;
        m_seconds[k] += dSeconds * static_cast<double>(nPart) / static_cast<double>(nBytes);
    }
}

std::vector<double> CMiBRateSeries::Rates() const {
    std::vector<double> rates(m_bytes.size(), 0.0);
    for (size_t k = 0; k < rates.size(); ++k)
        if (m_bytes[k] && m_seconds[k] > 0.0)
            rates[k] = static_cast<double>(m_bytes[k]) / static_cast<double>(kMiB) / m_seconds[k];
    return rates;
}

std::vector<SLOW_REGION> FindSlowRegions(const double* pRates, uint64_t nCount, bool bWrite) {
    std::vector<SLOW_REGION> regions;
    if (!pRates)
        return regions;
    std::vector<double> measured;
    for (uint64_t k = 0; k < nCount; ++k)
        if (Measured(pRates[k]))
            measured.push_back(pRates[k]);
    if (measured.empty())
        return regions;
    // The median, not the mean: a large slow stretch must not drag its own yardstick down.
    const size_t nMid = measured.size() / 2;
    // nth_element puts only the middle value in place, with nothing larger before it, so the lower
    // middle of an even count is the largest of the front part: 10, 20, 30, 40 give (30 + 20) / 2
    // = 25.
    std::nth_element(measured.begin(), measured.begin() + nMid, measured.end());
    double dMedian = measured[nMid];
    if (measured.size() % 2 == 0)
        dMedian = (dMedian + *std::max_element(measured.begin(), measured.begin() + nMid)) / 2.0;
    const double dLimit = dMedian / kSlowFactor;

    bool bOpen = false;
    double dSeconds = 0.0; // per MiB, summed over the open region
    // Runs one step past the end: k == nCount counts as not slow and closes a region that reaches
    // the last position. The test on k comes first so that pRates[nCount] is not read.
    for (uint64_t k = 0; k <= nCount; ++k) {
        const bool bSlow = k < nCount && Measured(pRates[k]) && pRates[k] < dLimit;
        if (bSlow) {
            if (!bOpen) {
                regions.push_back({k, k, bWrite, 0.0, 0.0});
                dSeconds = 0.0;
                bOpen = true;
            }
            regions.back().nLastMiB = k;
            dSeconds += 1.0 / pRates[k];
        } else if (bOpen) {
            bOpen = false;
            SLOW_REGION& r = regions.back();
            const double dMiB = static_cast<double>(r.nLastMiB - r.nFirstMiB + 1);
            // With a median of 50, twenty positions at 5 took 4 s instead of 0.4 s: the region
            // stays, with rate 5 and factor 10. One position at 100 under a median of 500 lost
            // only 0.008 s and is dropped.
            if (dSeconds - dMiB / dMedian < kMinSlowRegionSeconds) {
                regions.pop_back();
                continue;
            }
            r.dRate = dMiB / dSeconds;
            r.dFactor = dMedian / r.dRate;
        }
    }
    return regions;
}

std::vector<SLOW_REGION> FindSlowRegions(const std::vector<double>& readRates,
                                         const std::vector<double>& writeRates) {
    std::vector<SLOW_REGION> all = FindSlowRegions(readRates.data(), readRates.size(), false);
    std::vector<SLOW_REGION> w = FindSlowRegions(writeRates.data(), writeRates.size(), true);
    all.insert(all.end(), w.begin(), w.end());
    // The reads were put in first and the sort is stable, which keeps read before write at equal
    // starts.
    std::stable_sort(all.begin(), all.end(),
                     [](const SLOW_REGION& a, const SLOW_REGION& b) { return a.nFirstMiB < b.nFirstMiB; });
    return all;
}

std::string SlowRegionLine(const SLOW_REGION& r) {
    std::string s = "MiB " + std::to_string(r.nFirstMiB);
    if (r.nLastMiB != r.nFirstMiB)
        s += "\u2013" + std::to_string(r.nLastMiB);
    s += std::string(": ") + (r.bWrite ? "write " : "read ") + RateText(r.dRate) + " MB/s, " +
         Fixed(r.dFactor, 0) + "\u00d7 slower than the rest of the card.";
    return s;
}

std::string SlowRegionsJson(const std::vector<SLOW_REGION>& regions) {
    std::string s = "[";
    for (size_t i = 0; i < regions.size(); ++i) {
        const SLOW_REGION& r = regions[i];
        s += (i ? "," : "") + std::string("{\"first_mib\":") + std::to_string(r.nFirstMiB) +
             ",\"last_mib\":" + std::to_string(r.nLastMiB) + ",\"direction\":\"" +
             (r.bWrite ? "write" : "read") + "\",\"rate\":" + Fixed(r.dRate, 3) +
             ",\"factor\":" + Fixed(r.dFactor, 1) + "}";
    }
    return s + "]";
}
