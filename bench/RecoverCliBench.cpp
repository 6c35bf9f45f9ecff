// Photo recovery as a user starts it from the command line, `recover DEV --list` with the
// default kinds, against dd reading the same device with bs=1M and O_DIRECT, on a loop device
// (direct I/O) over an image of random bytes in $VORNIK_BENCH_DIR (default /dev/shm:
// memory-backed, so the device is never the limit and every cost of ours shows) of
// $VORNIK_BENCH_MIB MiB (default 2048). Random bytes hold no photo, so the scan's whole cost is
// reading the device and searching it for signatures. Each round runs the pair back to back,
// which one goes first alternating; the figure printed is the median of the rounds' throughput
// ratios (dd's time over ours: 1.0 is dd's pace, the target is >= 0.9). Needs root; writes only
// to the image before it attaches the loop device, and detaches that one. Rounds:
// $VORNIK_BENCH_ROUNDS (default 7). $VORNIK_BENCH_CLI times another build of vornik-cli.
#include "bench/BenchLoop.h"
#include "bench/TimedRun.h"
#include "tests/support/TestUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Env(const char* pszName, const char* pszDefault) {
    const char* psz = std::getenv(pszName);
    return psz && *psz ? psz : pszDefault;
}

// nBytes of xorshift output: as good as random for a signature search, and quick to make.
bool WriteRandomImage(const std::string& strPath, uint64_t nBytes) {
    const int fd = ::open(strPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<uint64_t> block((8u << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool bOk = true;
    for (uint64_t o = 0; o < nBytes && bOk; o += block.size() * sizeof(uint64_t)) {
        for (uint64_t& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const size_t nWrite =
            static_cast<size_t>(std::min<uint64_t>(block.size() * sizeof(uint64_t), nBytes - o));
        bOk = ::pwrite(fd, block.data(), nWrite, static_cast<off_t>(o)) == static_cast<ssize_t>(nWrite);
    }
    bOk = ::close(fd) == 0 && bOk;
    return bOk;
}

} // namespace

int main() {
    const int nRounds = std::max(1, std::atoi(Env("VORNIK_BENCH_ROUNDS", "7").c_str()));
    const uint64_t nMiB = std::max(64, std::atoi(Env("VORNIK_BENCH_MIB", "2048").c_str()));
    const std::string strDir = Env("VORNIK_BENCH_DIR", "/dev/shm");
    const std::string strCli = Env("VORNIK_BENCH_CLI", VORNIK_CLI_PATH);
    const CBenchLoop loop(strDir, "recover-bench", [&](const std::string& strImage) {
        return WriteRandomImage(strImage, nMiB << 20);
    });
    const std::string& strNode = loop.Node();
    if (strNode.empty())
        return 1;
    const std::vector<std::string> ours = {strCli, "recover", strNode, "--list"};
    const std::vector<std::string> ref = {
        "dd",           "if=" + strNode, "of=/dev/null", "bs=1M", "count=" + std::to_string(nMiB),
        "iflag=direct", "status=none"};

    std::printf("photo recovery from the command line (%s) on %s (%llu MiB of random bytes over %s), "
                "median of %d rounds\n",
                strCli.c_str(), strNode.c_str(), static_cast<unsigned long long>(nMiB), strDir.c_str(),
                nRounds);
    std::vector<double> oursMs, refMs, ratios;
    const int nFailed = TimeInTurns(ours, ref, nRounds, oursMs, refMs);
    if (nFailed) {
        // recover exits 0 only when it scanned the whole device: random bytes hold nothing to write.
        std::printf("  a run failed in round %d\n", nFailed);
        return 1;
    }
    for (size_t i = 0; i < oursMs.size(); ++i)
        ratios.push_back(refMs[i] / oursMs[i]);
    std::printf("  %-34s %9s %9s %7s\n", "command / reference", "ours ms", "dd ms", "dd/ours");
    std::printf("  %-34s %9.0f %9.0f %7.2f   (rounds %.2f to %.2f; target >= 0.9)\n",
                "recover --list / dd read", Median(oursMs), Median(refMs), Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
