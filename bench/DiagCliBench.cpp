// The surface test as a user starts it from the command line, against dd moving the same bytes
// with bs=1M and O_DIRECT, on a loop device over an image in $VORNIK_BENCH_DIR (default /dev/shm:
// memory-backed, so the device is never the limit and every cost of ours shows) of
// $VORNIK_BENCH_MIB MiB (default 2048):
//  - `diagnose DEV --yes` (quick, one byte, the capacity check) against dd write + read;
//  - `diagnose DEV --pattern address --yes` against dd write + read;
//  - `diagnose DEV --read-only --yes` against dd read.
// Each round runs a pair back to back, which one goes first alternating; the figure printed is
// the median of the rounds' throughput ratios (dd's time over ours: 1.0 is dd's pace, the target
// is >= 0.9). Needs root; writes only to the loop device it attaches. Rounds:
// $VORNIK_BENCH_ROUNDS (default 5). $VORNIK_BENCH_CLI times another build of vornik-cli.
#include "bench/BenchLoop.h"
#include "bench/TimedRun.h"
#include "tests/support/TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string Env(const char* pszName, const char* pszDefault) {
    const char* psz = std::getenv(pszName);
    return psz && *psz ? psz : pszDefault;
}

// One line: the median times and the median of the rounds' ratios. False when a run failed.
bool ComparePair(const char* pszName, const std::vector<std::string>& ours,
                 const std::vector<std::string>& ref, int nRounds) {
    std::vector<double> oursMs, refMs, ratios;
    if (const int nFailed = TimeInTurns(ours, ref, nRounds, oursMs, refMs)) {
        std::printf("  %-34s a run failed in round %d\n", pszName, nFailed);
        return false;
    }
    for (size_t i = 0; i < oursMs.size(); ++i)
        ratios.push_back(refMs[i] / oursMs[i]);
    std::printf("  %-34s %9.0f %9.0f %7.2f   (rounds %.2f to %.2f)\n", pszName, Median(oursMs), Median(refMs),
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return true;
}

} // namespace

int main() {
    const int nRounds = std::max(1, std::atoi(Env("VORNIK_BENCH_ROUNDS", "5").c_str()));
    const uint64_t nMiB = std::max(64, std::atoi(Env("VORNIK_BENCH_MIB", "2048").c_str()));
    const std::string strDir = Env("VORNIK_BENCH_DIR", "/dev/shm");
    const std::string strCli = Env("VORNIK_BENCH_CLI", VORNIK_CLI_PATH);
    const CBenchLoop loop(strDir, "diag-bench",
                          [&](const std::string& strImage) { return MakeSparseFile(strImage, nMiB << 20); });
    const std::string& strNode = loop.Node();
    if (strNode.empty())
        return 1;
    const std::string strCount = "count=" + std::to_string(nMiB);
    const std::string strWrite =
        "dd if=/dev/zero of=" + strNode + " bs=1M " + strCount + " oflag=direct status=none";
    const std::string strRead =
        "dd if=" + strNode + " of=/dev/null bs=1M " + strCount + " iflag=direct status=none";
    // Every page of the image exists before timing starts.
    RunCommand({"sh", "-c", strWrite});

    std::printf("surface test from the command line (%s) on %s (%llu MiB over %s), median of %d rounds\n",
                strCli.c_str(), strNode.c_str(), static_cast<unsigned long long>(nMiB), strDir.c_str(),
                nRounds);
    std::printf("  %-34s %9s %9s %7s\n", "command / reference", "ours ms", "dd ms", "dd/ours");
    bool bOk = ComparePair("diagnose (default) / dd write+read", {strCli, "diagnose", strNode, "--yes"},
                           {"sh", "-c", strWrite + " && " + strRead}, nRounds);
    bOk = ComparePair("diagnose --pattern address / dd w+r",
                      {strCli, "diagnose", strNode, "--pattern", "address", "--yes"},
                      {"sh", "-c", strWrite + " && " + strRead}, nRounds) &&
          bOk;
    bOk = ComparePair("diagnose --read-only / dd read", {strCli, "diagnose", strNode, "--read-only", "--yes"},
                      {"sh", "-c", strRead}, nRounds) &&
          bOk;
    return bOk ? 0 : 1;
}
