// The surface test compares every byte it reads with the pattern byte. Reference: memcmp of two
// equal buffers of the same size, measured in the same run. Prints the ratio of bytes per second.
#include "diagnose/PatternCompare.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void BM_PatternCompare(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(n, 0xA5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf.data());
        bool b = BlockMatchesPattern(buf.data(), n, 0xA5);
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_Memcmp(benchmark::State& state) {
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

// Sector, track (63 x 512) and a 1 MiB block.
BENCHMARK(BM_PatternCompare)->Arg(512)->Arg(32256)->Arg(1 << 20);
BENCHMARK(BM_Memcmp)->Arg(512)->Arg(32256)->Arg(1 << 20);

class CRatioReporter : public benchmark::ConsoleReporter {
  public:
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
        for (const char* pszSize : {"512", "32256", "1048576"}) {
            double dOurs = m_rates["BM_PatternCompare/" + std::string(pszSize)];
            double dRef = m_rates["BM_Memcmp/" + std::string(pszSize)];
            if (dRef > 0)
                std::printf("ratio pattern compare / memcmp at %7s bytes: %.2f  (%.2f GB/s vs %.2f GB/s)\n",
                            pszSize, dOurs / dRef, dOurs / 1e9, dRef / 1e9);
        }
    }

  private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
