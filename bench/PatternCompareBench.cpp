// The surface test compares every byte it reads with the pattern byte. Reference: memcmp of two
// equal buffers of the same size, measured in the same run. Prints the ratio of bytes per second.
#include "bench/MemcmpReference.h"
#include "diagnose/PatternCompare.h"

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

// Sector, track (63 x 512) and a 1 MiB block.
BENCHMARK(BM_PatternCompare)->Arg(512)->Arg(32256)->Arg(1 << 20);
BENCHMARK(BM_Memcmp)->Arg(512)->Arg(32256)->Arg(1 << 20);

} // namespace

int main(int argc, char** argv) {
    CRatioReporter reporter("pattern compare / memcmp", {{"BM_PatternCompare/512", "BM_Memcmp/512"},
                                                         {"BM_PatternCompare/32256", "BM_Memcmp/32256"},
                                                         {"BM_PatternCompare/1048576", "BM_Memcmp/1048576"}});
    return RunBenchmarksWithRatios(argc, argv, reporter);
}
