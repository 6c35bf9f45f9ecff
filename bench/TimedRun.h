#pragma once

// Whole-process timing for the benchmarks that set a command of ours against a system tool.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Wall time of one run in milliseconds with stdin, stdout and stderr on /dev/null; < 0 when it
// could not be started or did not exit 0.
inline double TimeRun(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& s : argv)
        args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1.0;
    int nStatus = 0;
    while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    const double dMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0 ? dMs : -1.0;
}

// Times ours and ref in turns, nRounds pairs, which one goes first alternating (so that drifts
// of a shared host hit both alike). Returns the round in which a run failed (from 1), or 0.
inline int TimeInTurns(const std::vector<std::string>& ours, const std::vector<std::string>& ref, int nRounds,
                       std::vector<double>& oursMs, std::vector<double>& refMs) {
    for (int r = 0; r < nRounds; ++r) {
        double dOurs = 0, dRef = 0;
        if (r % 2 == 0) {
            dOurs = TimeRun(ours);
            dRef = TimeRun(ref);
        } else {
            dRef = TimeRun(ref);
            dOurs = TimeRun(ours);
        }
        if (dOurs <= 0 || dRef <= 0)
            return r + 1;
        oursMs.push_back(dOurs);
        refMs.push_back(dRef);
    }
    return 0;
}
