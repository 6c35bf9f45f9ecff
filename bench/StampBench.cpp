// A surface test stamps every sector it writes and checks every sector it reads, so stamping must
// not be what limits it. Reference: memcmp of two equal buffers of the same size, measured in the
// same run. Prints the ratio of bytes per second of fill + check against memcmp.
#include "capacity/Stamp.h"
#include "device/BlockDevice.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

void BM_StampFillCheck(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const STAMP_KEY key{MakeStampSalt(), uint32_t(state.range(1))};
    AlignedBuffer buf(n);
    uint64_t nOffset = 0;
    for (auto _ : state) {
        FillStamped(key, nOffset, buf.data(), n);
        benchmark::ClobberMemory();
        size_t nGood = CheckStamped(key, nOffset, buf.data(), n, [](uint64_t, const STAMP_CHECK&) {});
        benchmark::DoNotOptimize(nGood);
        nOffset += n;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_Memcmp(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    AlignedBuffer a(n), b(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        int r = std::memcmp(a.data(), b.data(), n);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// One track, a 1 MiB request and a 4 MiB request; 512- and 4096-byte sectors.
BENCHMARK(BM_StampFillCheck)
    ->Args({32256, 512})
    ->Args({1 << 20, 512})
    ->Args({4 << 20, 512})
    ->Args({4 << 20, 4096});
BENCHMARK(BM_Memcmp)->Arg(32256)->Arg(1 << 20)->Arg(4 << 20);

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
        for (auto [pszOurs, pszRef] : {std::pair{"BM_StampFillCheck/32256/512", "BM_Memcmp/32256"},
                                       std::pair{"BM_StampFillCheck/1048576/512", "BM_Memcmp/1048576"},
                                       std::pair{"BM_StampFillCheck/4194304/512", "BM_Memcmp/4194304"},
                                       std::pair{"BM_StampFillCheck/4194304/4096", "BM_Memcmp/4194304"}}) {
            double dOurs = m_rates[pszOurs], dRef = m_rates[pszRef];
            if (dRef > 0)
                std::printf("ratio stamp fill+check / memcmp, %-30s: %.2f  (%.2f GB/s vs %.2f GB/s)\n",
                            pszOurs, dOurs / dRef, dOurs / 1e9, dRef / 1e9);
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
