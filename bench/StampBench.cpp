// A surface test stamps every sector it writes and checks every sector it reads, so stamping must
// not be what limits it. Reference: memcmp of two equal buffers of the same size, measured in the
// same run. Prints the ratio of bytes per second of fill + check against memcmp.
#include "bench/MemcmpReference.h"
#include "capacity/Stamp.h"
#include "device/BlockDevice.h"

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

// One track, a 1 MiB request and a 4 MiB request; 512- and 4096-byte sectors.
BENCHMARK(BM_StampFillCheck)
    ->Args({32256, 512})
    ->Args({1 << 20, 512})
    ->Args({4 << 20, 512})
    ->Args({4 << 20, 4096});
BENCHMARK(BM_Memcmp)->Arg(32256)->Arg(1 << 20)->Arg(4 << 20);

} // namespace

int main(int argc, char** argv) {
    CRatioReporter reporter("stamp fill+check / memcmp",
                            {{"BM_StampFillCheck/32256/512", "BM_Memcmp/32256"},
                             {"BM_StampFillCheck/1048576/512", "BM_Memcmp/1048576"},
                             {"BM_StampFillCheck/4194304/512", "BM_Memcmp/4194304"},
                             {"BM_StampFillCheck/4194304/4096", "BM_Memcmp/4194304"}});
    return RunBenchmarksWithRatios(argc, argv, reporter);
}
