#include "common/SlowRegions.h"
#include "common/Units.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A card of nMiB positions at 40 MB/s, with the given stretches [first, last] at dRate.
struct STRETCH {
    uint64_t nFirst, nLast;
    double dRate;
};
std::vector<double> Card(uint64_t nMiB, std::vector<STRETCH> stretches) {
    std::vector<double> v(nMiB, 40.0);
    for (const STRETCH& s : stretches)
        for (uint64_t k = s.nFirst; k <= s.nLast; ++k)
            v[k] = s.dRate;
    return v;
}

std::vector<double> Scaled(std::vector<double> v, double dBy) {
    for (double& d : v)
        d *= dBy;
    return v;
}

using SPANS = std::vector<std::pair<uint64_t, uint64_t>>;

SPANS Spans(const std::vector<SLOW_REGION>& regions) {
    SPANS v;
    for (const SLOW_REGION& r : regions)
        v.push_back({r.nFirstMiB, r.nLastMiB});
    return v;
}

struct CASE {
    const char* pszName;
    std::vector<double> rates;
    SPANS expected;
};

TEST(SlowRegions, NamesEveryStretchBelowAThirdOfTheMedian) {
    std::vector<double> noise(200);
    for (size_t k = 0; k < noise.size(); ++k) // ±50 % around 40, one dip to 30 %: all ordinary
        noise[k] = k == 77 ? 12.0 : 40.0 * (k % 3 == 0 ? 0.5 : k % 3 == 1 ? 1.5 : 1.0);
    std::vector<double> unmeasuredGap = Card(64, {{20, 27, 4.0}});
    unmeasuredGap[24] = 0.0; // a position a stopped or failed transfer left out
    const CASE cases[] = {
        {"flat", Card(64, {}), {}},
        {"one region", Card(64, {{20, 27, 4.0}}), {{20, 27}}},
        {"two regions", Card(200, {{100, 120, 4.0}, {150, 151, 2.0}}), {{100, 120}, {150, 151}}},
        {"slow at the very start", Card(64, {{0, 3, 1.0}}), {{0, 3}}},
        {"slow at the very end", Card(64, {{60, 63, 1.0}}), {{60, 63}}},
        {"single slow MiB", Card(64, {{33, 33, 5.0}}), {{33, 33}}},
        {"just above the limit is not slow", Card(64, {{10, 19, 13.5}}), {}},
        {"a stretch at a quarter of the speed", Card(64, {{10, 29, 10.0}}), {{10, 29}}},
        {"noise", noise, {}},
        {"unmeasured positions split and do not count", unmeasuredGap, {{20, 23}, {25, 27}}},
        {"nothing measured", std::vector<double>(8, 0.0), {}},
        // 1 ms per MiB: a MiB at a tenth of that cost 9 ms more, a hiccup; 20 of them 180 ms.
        {"short blip on a fast medium",
         std::vector<double>(Scaled(Card(64, {{5, 5, 4.0}, {30, 49, 4.0}}), 25.0)),
         {{30, 49}}},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(Spans(FindSlowRegions(c.rates.data(), c.rates.size(), true)), c.expected) << c.pszName;
}

TEST(SlowRegions, RegionRateIsItsBytesOverItsTime) {
    // 2 MiB at 4 and 1 MB/s take 0.25 + 1 s: 1.6 MB/s, 25x below the median of 40.
    std::vector<double> v = Card(64, {{8, 8, 4.0}, {9, 9, 1.0}});
    std::vector<SLOW_REGION> r = FindSlowRegions(v.data(), v.size(), false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].dRate, 1.6);
    EXPECT_DOUBLE_EQ(r[0].dFactor, 25.0);
    EXPECT_FALSE(r[0].bWrite);
}

TEST(SlowRegions, LinesAndJson) {
    std::vector<double> read = Card(200, {{150, 150, 0.5}});
    std::vector<double> write = Card(200, {{100, 120, 4.0}});
    std::vector<SLOW_REGION> r = FindSlowRegions(read, write);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(SlowRegionLine(r[0]),
              "MiB 100\u2013120: write 4.0 MB/s, 10\u00d7 slower than the rest of the card.");
    EXPECT_EQ(SlowRegionLine(r[1]), "MiB 150: read 0.50 MB/s, 80\u00d7 slower than the rest of the card.");
    EXPECT_EQ(SlowRegionsJson(r),
              "[{\"first_mib\":100,\"last_mib\":120,\"direction\":\"write\",\"rate\":4.000,\"factor\":10.0},"
              "{\"first_mib\":150,\"last_mib\":150,\"direction\":\"read\",\"rate\":0.500,\"factor\":80.0}]");
    EXPECT_EQ(SlowRegionsJson({}), "[]");
}

TEST(SlowRegions, TransfersAreSharedOutOverTheirMiB) {
    CMiBRateSeries s(4);
    s.AddTransfer(0, 2 * kMiB, 0.5);              // MiB 0 and 1 at 4 MB/s
    s.AddTransfer(2 * kMiB + 512, kMiB / 2, 1.0); // half of MiB 2 in 1 s
    s.AddTransfer(3 * kMiB, kMiB, 0.0);           // a clock that did not move: not measured
    s.AddTransfer(4 * kMiB, kMiB, 1.0);           // past the end: ignored
    EXPECT_EQ(s.Rates(), (std::vector<double>{4.0, 4.0, 0.5, 0.0}));
}

} // namespace
