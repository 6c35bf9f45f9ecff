#include "speed/SpeedClasses.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

std::map<std::string, std::string> Verdicts(const SPEED_FIGURES& f) {
    std::map<std::string, std::string> m;
    for (const CLASS_VERDICT& v : JudgeSpeedClasses(f))
        m[v.strClass] = !v.bMeasured ? "-" : v.bMeets ? "yes" : "no";
    return m;
}

SPEED_FIGURES Figures(double dSeq, double dRq1, double dWq1, double dRq32, double dWq32) {
    SPEED_FIGURES f;
    f.dSeqWriteMin = dSeq;
    f.dSeqWriteMean = dSeq;
    f.dReadIopsQ1 = dRq1;
    f.dWriteIopsQ1 = dWq1;
    f.dReadIopsQ32 = dRq32;
    f.dWriteIopsQ32 = dWq32;
    return f;
}

TEST(SpeedClasses, EachClassAgainstItsThresholds) {
    struct CASE {
        SPEED_FIGURES f;
        std::map<std::string, std::string> expected; // the classes this case is about
    } cases[] = {
        // Exactly on a threshold meets it; just below does not.
        {Figures(10.0, 1500, 500, 4000, 2000),
         {{"C10", "yes"},
          {"U1", "yes"},
          {"U3", "no"},
          {"V10", "yes"},
          {"V30", "no"},
          {"A1", "yes"},
          {"A2", "yes"}}},
        {Figures(9.99, 5000, 5000, 9000, 9000),
         {{"C6", "yes"}, {"C10", "no"}, {"U1", "no"}, {"V6", "yes"}, {"A1", "no"}, {"A2", "no"}}},
        {Figures(95.0, 0, 0, 0, 0), {{"U3", "yes"}, {"V90", "yes"}, {"C2", "yes"}, {"A1", "no"}}},
        // A1 is judged one at a time, A2 with a queue: good queued figures do not make A1.
        {Figures(40.0, 1000, 400, 4500, 2500), {{"A1", "no"}, {"A2", "yes"}, {"V30", "yes"}, {"V60", "no"}}},
        {Figures(40.0, 1600, 600, 3999, 2500), {{"A1", "yes"}, {"A2", "no"}}},
        // Nothing measured: no verdict either way.
        {Figures(-1, -1, -1, -1, -1), {{"C2", "-"}, {"U1", "-"}, {"A1", "-"}}},
        // No random figures: write classes judged, application classes not.
        {Figures(12.0, -1, -1, -1, -1), {{"C10", "yes"}, {"A1", "-"}, {"A2", "-"}}},
    };
    for (const CASE& c : cases) {
        auto got = Verdicts(c.f);
        for (const auto& [strClass, strVerdict] : c.expected)
            EXPECT_EQ(got[strClass], strVerdict) << strClass << " at " << c.f.dSeqWriteMin << " MB/s";
    }
    auto all = JudgeSpeedClasses(Figures(1, 1, 1, 1, 1));
    std::vector<std::string> order;
    for (const auto& v : all)
        order.push_back(v.strClass);
    EXPECT_EQ(order, (std::vector<std::string>{"C2", "C4", "C6", "C10", "U1", "U3", "V6", "V10", "V30", "V60",
                                               "V90", "A1", "A2"}));
}

TEST(SpeedClasses, VerdictCarriesTheFigureBesideTheThreshold) {
    auto verdicts = JudgeSpeedClasses(Figures(18.2, 2100, 300, 4100, 2200));
    const CLASS_VERDICT* pU3 = FindVerdict(verdicts, "U3");
    ASSERT_TRUE(pU3);
    EXPECT_EQ(pU3->strMeasured, "sequential write 18.20 MB/s, needs 30 MB/s");
    const CLASS_VERDICT* pA1 = FindVerdict(verdicts, "A1");
    ASSERT_TRUE(pA1);
    EXPECT_EQ(pA1->strShortfall, "random 4 KiB write (QD1) 300 IOPS (needs 500 IOPS)");
    auto lines = FormatClassVerdicts(verdicts);
    EXPECT_EQ(lines[5], "U3   does not meet  sequential write 18.20 MB/s, needs 30 MB/s");
    EXPECT_NE(ClassVerdictsJson(verdicts).find("{\"class\":\"C10\",\"verdict\":\"meets\""),
              std::string::npos);
}

// The range test stores MiB-based figures; the classes count 10^6 bytes. A single slow MiB pulls
// down every 4 MiB window it lies in, unreached positions (0.0) do not count.
TEST(SpeedClasses, SequentialWriteIsTheSlowestFourMiBWindow) {
    std::vector<double> write(100, 20.0); // MiB/s
    write[50] = 2.0;
    write[98] = write[99] = 0.0; // not reached
    SPEED_FIGURES f;
    ComputeSequentialWrite(write.data(), uint32_t(write.size()), f);
    const double kMB = 1.048576;
    // Window holding the slow MiB: 4 MiB in 3/20 + 1/2 s.
    EXPECT_NEAR(f.dSeqWriteMin, 4.0 / (3.0 / 20 + 0.5) * kMB, 1e-9);
    EXPECT_NEAR(f.dSeqWriteMean, 98.0 / (97.0 / 20 + 0.5) * kMB, 1e-9);

    std::vector<double> shortRun = {20.0, 20.0, 20.0};
    ComputeSequentialWrite(shortRun.data(), 3, f);
    EXPECT_NEAR(f.dSeqWriteMean, 20.0 * kMB, 1e-9);
    EXPECT_LT(f.dSeqWriteMin, 0.0);
    ComputeSequentialWrite(nullptr, 0, f);
    EXPECT_LT(f.dSeqWriteMean, 0.0);
}

} // namespace
