// Start-up cost of the command line against the system tools that answer the same question, in
// the same run:
//  - `vornik-cli list` against `lsblk` (both read the block devices from sysfs), target <= 1.5;
//  - `vornik-cli report IMAGE` against `sfdisk -l IMAGE` on a 64 MiB image with a DOS partition
//    table.
// Each round runs the pair back to back, which one goes first alternating, so drifts of the
// shared host hit both alike; the ratio printed is the median of the rounds' ratios (ours /
// reference), with the median times beside it. Output goes to /dev/null. Needs no root and
// writes only its image, in $VORNIK_BENCH_DIR (default /var/tmp). Rounds: $VORNIK_BENCH_ROUNDS.
// $VORNIK_BENCH_CLI times another build of vornik-cli (to set a change against the one before).
#include "bench/TimedRun.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Prints one line: median times and the median of the per-round ratios. False when a run failed.
bool ComparePair(const char* pszName, const std::vector<std::string>& ours,
                 const std::vector<std::string>& ref, int nRounds, const char* pszTarget) {
    for (int i = 0; i < 3; ++i) { // warm-up: page cache, dentries
        if (TimeRun(ours) < 0 || TimeRun(ref) < 0) {
            std::printf("  %-36s a run failed: %s or %s\n", pszName, ours[0].c_str(), ref[0].c_str());
            return false;
        }
    }
    std::vector<double> oursMs, refMs, ratios;
    if (const int nFailed = TimeInTurns(ours, ref, nRounds, oursMs, refMs)) {
        std::printf("  %-36s a run failed in round %d\n", pszName, nFailed);
        return false;
    }
    for (size_t i = 0; i < oursMs.size(); ++i)
        ratios.push_back(oursMs[i] / refMs[i]);
    std::printf("  %-36s %9.2f %9.2f %7.2f   %s\n", pszName, Median(oursMs), Median(refMs), Median(ratios),
                pszTarget);
    return true;
}

} // namespace

int main() {
    const char* pszRounds = std::getenv("VORNIK_BENCH_ROUNDS");
    const int nRounds = pszRounds && std::atoi(pszRounds) > 0 ? std::atoi(pszRounds) : 41;
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    const std::string strImage =
        std::string(pszDir && *pszDir ? pszDir : "/var/tmp") + "/vornik-startup-bench.img";
    // One FAT32 (LBA) partition over the whole image: something for both to describe.
    const std::string strPartition = "echo 'label: dos\n,,c' | sfdisk --quiet '" + strImage + "' >/dev/null";
    if (!MakeSparseFile(strImage, 64ull << 20) || RunCommand({"sh", "-c", strPartition}) != 0) {
        std::printf("startup bench: cannot create %s with a partition table (needs sfdisk)\n",
                    strImage.c_str());
        std::filesystem::remove(strImage);
        return 1;
    }
    const char* pszCli = std::getenv("VORNIK_BENCH_CLI");
    const std::string strCli = pszCli && *pszCli ? pszCli : VORNIK_CLI_PATH;
    std::printf("start-up of vornik-cli (%s) against the system tool, median of %d alternating rounds\n",
                strCli.c_str(), nRounds);
    std::printf("  %-36s %9s %9s %7s\n", "command", "ours ms", "ref ms", "ratio");
    bool bOk = ComparePair("list / lsblk", {strCli, "list"}, {"lsblk"}, nRounds, "target <= 1.5");
    bOk = ComparePair("report IMAGE / sfdisk -l IMAGE", {strCli, "report", strImage},
                      {"sfdisk", "-l", strImage}, nRounds, "") &&
          bOk;
    std::filesystem::remove(strImage);
    return bOk ? 0 : 1;
}
