// How `vornik-cli check --full` scales with the number of cards: N emulated cards, each its own
// image file on its own loop device (direct I/O), checked at once by one process, against N
// concurrent dd passes that write and then read each card with bs=1M and O_DIRECT, measured in
// the same run, for N = 1, 2, 4, 8. The check's aggregate rate counts the same work (one write
// and one read of every card); what it moves besides (its capacity check) is its own cost. Also
// the check's peak memory per card: its maximum resident size less that of `vornik-cli
// --version`, divided by N.
// Needs root and loop devices; writes only to the loop devices it attaches itself. Images live
// in $VORNIK_BENCH_DIR (default /var/tmp); $VORNIK_BENCH_MIB sets each card's size (default 256,
// large enough that the check's capacity check runs inside its first write pass as on a real
// card); $VORNIK_BENCH_REPEATS the rounds per N (default 2; the best of each side counts, the two
// sides taking turns at going first); $VORNIK_BENCH_CARDS the values of N (default "1,2,4,8").
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct RUN {
    int nStatus = -1;
    double dSeconds = 0;
    long nMaxRssKiB = 0;
};

// Starts every command at once and waits for all; the wall time and the largest peak resident
// size among them.
RUN RunAll(const std::vector<std::vector<std::string>>& commands, bool bQuiet = true) {
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& argv : commands) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int nNull = ::open("/dev/null", O_RDWR);
            ::dup2(nNull, 0);
            if (bQuiet) {
                ::dup2(nNull, 1);
                ::dup2(nNull, 2);
            }
            std::vector<char*> v;
            for (const auto& s : argv)
                v.push_back(const_cast<char*>(s.c_str()));
            v.push_back(nullptr);
            ::execvp(v[0], v.data());
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    RUN r;
    r.nStatus = 0;
    for (pid_t pid : pids) {
        int nStatus = 0;
        rusage ru{};
        ::wait4(pid, &nStatus, 0, &ru);
        r.nMaxRssKiB = std::max(r.nMaxRssKiB, ru.ru_maxrss);
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
            r.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128;
    }
    r.dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

unsigned long EnvNumber(const char* pszName, unsigned long nDefault) {
    const char* p = std::getenv(pszName);
    return p && *p ? std::strtoul(p, nullptr, 10) : nDefault;
}

// The host's load average: figures of a shared machine mean little without it.
void PrintLoad(const char* pszWhen) {
    double d[3] = {0, 0, 0};
    if (::getloadavg(d, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (%ld CPUs)\n", pszWhen, d[0], d[1], d[2],
                    ::sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_check_scale needs root (loop devices)\n");
        return 2;
    }
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    const std::string strDir = pszDir && *pszDir ? pszDir : "/var/tmp";
    const unsigned long nMiB = EnvNumber("VORNIK_BENCH_MIB", 256);
    const unsigned long nRepeats = std::max(1ul, EnvNumber("VORNIK_BENCH_REPEATS", 2));
    CScopedEnv tmp("TMPDIR", strDir);
    CTempDir dir;
    CScopedEnv cache("XDG_CACHE_HOME", dir.Path());

    const RUN base = RunAll({{VORNIK_CLI_PATH, "--version"}});
    PrintLoad("at the start");
    std::printf("card size %lu MiB, best of %lu rounds; aggregate MB/s counts one write and one read of "
                "every card (MB = 1048576 bytes)\n",
                nMiB, nRepeats);
    std::printf("%3s %12s %12s %7s %16s\n", "N", "dd MB/s", "check MB/s", "ratio", "check MiB/card");
    bool bAllMet = true;
    std::vector<int> cardCounts;
    const char* pszCards = std::getenv("VORNIK_BENCH_CARDS");
    for (const char* p = pszCards && *pszCards ? pszCards : "1,2,4,8"; *p;) {
        char* pEnd = nullptr;
        const long n = std::strtol(p, &pEnd, 10);
        if (pEnd == p || n < 1 || n > 64) {
            std::fprintf(stderr, "VORNIK_BENCH_CARDS: not a list of card counts (1 to 64): %s\n", pszCards);
            return 2;
        }
        cardCounts.push_back(int(n));
        p = *pEnd == ',' ? pEnd + 1 : pEnd;
    }
    for (const int nCards : cardCounts) {
        std::vector<std::unique_ptr<CLoopDevice>> loops;
        std::vector<std::string> nodes;
        for (int i = 0; i < nCards; ++i) {
            const std::string strImage = dir.File("card" + std::to_string(i) + ".img");
            if (!MakeSparseFile(strImage, (unsigned long long)nMiB << 20)) {
                std::fprintf(stderr, "cannot create %s\n", strImage.c_str());
                return 1;
            }
            loops.push_back(std::make_unique<CLoopDevice>());
            if (!loops.back()->Attach(strImage)) {
                std::fprintf(stderr, "%s\n", loops.back()->Error().c_str());
                return 1;
            }
            nodes.push_back(loops.back()->Node());
        }
        RunCommand({"udevadm", "settle", "--timeout=10"});
        double dBestDd = 1e30, dBestCheck = 1e30;
        long nRss = 0;
        for (unsigned long r = 0; r < nRepeats; ++r) {
            // The same work for dd: every card written, then read, all cards at once.
            std::vector<std::vector<std::string>> dd;
            for (const std::string& strNode : nodes)
                dd.push_back({"sh", "-c",
                              "dd if=/dev/zero of=" + strNode + " bs=1M count=" + std::to_string(nMiB) +
                                  " oflag=direct conv=fsync status=none && dd if=" + strNode +
                                  " of=/dev/null bs=1M iflag=direct status=none"});
            std::vector<std::string> check{VORNIK_CLI_PATH, "check", "--full", "--yes", "--json"};
            check.insert(check.end(), nodes.begin(), nodes.end());
            // The two sides take turns at going first, so that a load that comes or goes on a
            // shared host weighs on both alike.
            for (int nSide = 0; nSide < 2; ++nSide) {
                if ((nSide == 0) == (r % 2 == 0)) {
                    const RUN d = RunAll(dd);
                    if (d.nStatus != 0) {
                        std::fprintf(stderr, "dd failed\n");
                        return 1;
                    }
                    dBestDd = std::min(dBestDd, d.dSeconds);
                } else {
                    const RUN c = RunAll({check});
                    if (c.nStatus != 0) {
                        std::fprintf(stderr, "vornik-cli check exited with %d\n", c.nStatus);
                        return 1;
                    }
                    dBestCheck = std::min(dBestCheck, c.dSeconds);
                    nRss = std::max(nRss, c.nMaxRssKiB);
                }
            }
        }
        const double dWork = 2.0 * double(nMiB) * nCards;
        const double dRatio = dBestDd / dBestCheck;
        const double dPerCard = double(nRss - base.nMaxRssKiB) / 1024.0 / nCards;
        std::printf("%3d %12.1f %12.1f %7.2f %16.1f\n", nCards, dWork / dBestDd, dWork / dBestCheck, dRatio,
                    dPerCard);
        std::fflush(stdout);
        bAllMet &= dRatio >= 0.9 && dPerCard <= 64.0;
    }
    PrintLoad("at the end");
    std::printf(
        "%s: check --full at least 0.9x the aggregate rate of dd, at most 64 MiB more memory per card\n",
        bAllMet ? "met" : "NOT met");
    return bAllMet ? 0 : 1;
}
