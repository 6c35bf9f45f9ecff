#pragma once

// The reference of the in-memory benchmarks, and how they print against it. memcmp of two equal
// buffers is about the fastest a byte-by-byte check of memory can go, so a check that keeps near
// it never limits a transfer from a card.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// memcmp of two equal buffers of state.range(0) bytes.
inline void BM_Memcmp(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> a(n, 0xA5), b(n, 0xA5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        int r = std::memcmp(a.data(), b.data(), n);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// One line of the closing table: a benchmark of ours, by its full name, over its reference.
struct RATIO_PAIR {
    std::string strOurs;
    std::string strReference;
};

// The console's report, then "ratio <what>, <ours>: R  (x GB/s vs y GB/s)" for every pair whose
// reference ran (a filter may have left it out).
class CRatioReporter : public benchmark::ConsoleReporter {
  public:
    CRatioReporter(std::string strWhat, std::vector<RATIO_PAIR> pairs)
        : m_strWhat(std::move(strWhat)), m_pairs(std::move(pairs)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                m_rates[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const RATIO_PAIR& pair : m_pairs) {
            const double dOurs = m_rates[pair.strOurs], dRef = m_rates[pair.strReference];
            if (dRef > 0)
                std::printf("ratio %s, %-30s: %.2f  (%.2f GB/s vs %.2f GB/s)\n", m_strWhat.c_str(),
                            pair.strOurs.c_str(), dOurs / dRef, dOurs / 1e9, dRef / 1e9);
        }
    }

  private:
    std::string m_strWhat;
    std::vector<RATIO_PAIR> m_pairs;
    std::map<std::string, double> m_rates;
};

// The whole of a benchmark program's main.
inline int RunBenchmarksWithRatios(int argc, char** argv, CRatioReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
