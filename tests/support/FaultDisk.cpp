#include "tests/support/FaultDisk.h"

#include "tests/support/TestUtil.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VORNIK_FAULTDISK_PATH
#error "VORNIK_FAULTDISK_PATH must name the faultdisk executable"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStartBound{10000};
constexpr milliseconds kCommandBound{10000};
constexpr milliseconds kExitBound{3000};
constexpr milliseconds kUnmountBound{2000};
constexpr milliseconds kPoll{5};

const char* const kFusectl = "/sys/fs/fuse/connections";

// Waits at most tBound for a child to end; true when it has (and was reaped).
bool WaitChild(pid_t pid, milliseconds tBound) {
    Clock::time_point tEnd = Clock::now() + tBound;
    do {
        int nStatus = 0;
        pid_t r = ::waitpid(pid, &nStatus, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(kPoll);
    } while (Clock::now() < tEnd);
    return false;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool IsMounted(const std::string& strPath, std::string* pDevice = nullptr, std::string* pFsType = nullptr) {
    std::ifstream f("/proc/self/mountinfo");
    std::string strLine;
    while (std::getline(f, strLine)) {
        // id parent major:minor root mountpoint options... - fstype source superoptions
        std::istringstream ss(strLine);
        std::string strId, strParent, strDev, strRoot, strPoint;
        ss >> strId >> strParent >> strDev >> strRoot >> strPoint;
        if (strPoint != strPath)
            continue;
        size_t nSep = strLine.find(" - ");
        std::string strType;
        if (nSep != std::string::npos)
            std::istringstream(strLine.substr(nSep + 3)) >> strType;
        if (pDevice)
            *pDevice = strDev;
        if (pFsType)
            *pFsType = strType;
        return true;
    }
    return false;
}

// The abort switch lives in the fuse control file system, which not every system mounts.
void EnsureFusectl() {
    std::string strType;
    if (IsMounted(kFusectl, nullptr, &strType) && strType == "fusectl")
        return;
    ::mount("fusectl", kFusectl, "fusectl", 0, nullptr); // EBUSY: someone else just did
}

std::string FaultOpSuffix(EFaultOp e) {
    switch (e) {
    case EFaultOp::Read:
        return ":r";
    case EFaultOp::Write:
        return ":w";
    case EFaultOp::Both:
        break;
    }
    return ":rw";
}

} // namespace

CFaultDisk::CFaultDisk(FAULTDISK_CONFIG config) : m_config(std::move(config)) {}

CFaultDisk::~CFaultDisk() {
    Stop();
}

uint64_t CFaultDisk::ClaimedBytes() const {
    if (m_config.nClaimedBytes)
        return m_config.nClaimedBytes;
    struct stat st {};
    if (!m_strImage.empty() && ::stat(m_strImage.c_str(), &st) == 0)
        return static_cast<uint64_t>(st.st_size);
    return m_config.nImageBytes;
}

bool CFaultDisk::Fail(const std::string& strWhy) {
    m_strError = strWhy;
    std::string strLog = RigLog();
    if (!strLog.empty())
        m_strError += " (faultdisk said: " + Trim(strLog) + ")";
    Stop();
    return false;
}

std::string CFaultDisk::RigLog() const {
    if (!m_pDir)
        return {};
    std::ifstream f(m_pDir->File("faultdisk.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool CFaultDisk::Start() {
    if (m_pid > 0 || !m_strNode.empty()) {
        m_strError = "already started";
        return false;
    }
    m_strError.clear();
    if (m_config.nSectorSize != 512 && m_config.nSectorSize != 4096)
        return Fail("sector size must be 512 or 4096");
    try {
        m_pDir = std::make_unique<CTempDir>();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    m_strImage = m_config.strImage.empty() ? m_pDir->File("image.img") : m_config.strImage;
    m_strMount = m_pDir->File("mnt");
    m_strServed = m_strMount + "/disk";
    m_strPidFile = m_pDir->File("faultdisk.pid");
    if (m_config.strImage.empty() && !MakeSparseFile(m_strImage, m_config.nImageBytes))
        return Fail("cannot create the image " + m_strImage);
    if (::mkdir(m_strMount.c_str(), 0700) != 0)
        return Fail("cannot create " + m_strMount);
    if (!StartRig())
        return false;

    std::vector<std::string> argv = {
        "losetup", "-f", "--show", "--direct-io=on", "--sector-size", std::to_string(m_config.nSectorSize)};
    if (m_config.bPartitions)
        argv.push_back("--partscan");
    argv.push_back(m_strServed);
    std::string strOut;
    pid_t pidStuck = -1;
    int nRet = RunCommandBounded(argv, kCommandBound, &strOut, &pidStuck);
    if (nRet == -2) {
        Abort();
        WaitChild(pidStuck, kExitBound);
        return Fail("losetup did not finish");
    }
    m_strNode = Trim(strOut);
    if (nRet != 0 || m_strNode.rfind("/dev/loop", 0) != 0) {
        m_strNode.clear(); // nothing of ours to detach
        return Fail("losetup failed on " + m_strServed);
    }
    // Without direct I/O the loop device splits and caches requests and can report a failed
    // write as a success, which would make the rig lie.
    std::string strDio;
    std::ifstream("/sys/block/" + m_strNode.substr(5) + "/loop/dio") >> strDio;
    if (strDio != "1")
        return Fail(m_strNode + " did not get direct I/O");
    if (m_config.bPartitions)
        RunCommandBounded({"partx", "-a", m_strNode}, kCommandBound, nullptr);
    return true;
}

bool CFaultDisk::StartRig() {
    std::vector<std::string> argv = {VORNIK_FAULTDISK_PATH, "--image", m_strImage, "--pidfile", m_strPidFile};
    if (m_config.nClaimedBytes)
        argv.insert(argv.end(), {"--size", std::to_string(m_config.nClaimedBytes)});
    for (const FAULT_RANGE& r : m_config.BadRanges)
        argv.insert(argv.end(), {"--bad", std::to_string(r.nFirstSector) + "-" +
                                              std::to_string(r.nLastSector) + FaultOpSuffix(r.eOp)});
    for (const SLOW_RANGE& r : m_config.SlowRanges)
        argv.insert(argv.end(),
                    {"--slow", std::to_string(r.nFirstSector) + "-" + std::to_string(r.nLastSector) + ":" +
                                   std::to_string(r.nUsPerMiB)});
    if (m_config.bLimbo)
        argv.insert(argv.end(), {"--limbo", m_config.bLimboStale ? "stale" : "zero"});
    if (m_config.nCacheBytes)
        argv.insert(argv.end(), {m_config.bCacheBeyondEnd ? "--cache-beyond" : "--cache",
                                 std::to_string((m_config.nCacheBytes + (1 << 20) - 1) >> 20) +
                                     (m_config.bCacheKept ? ":keep" : "")});
    for (const FLAKY_RANGE& r : m_config.FlakyRanges)
        argv.insert(argv.end(),
                    {"--flaky", std::to_string(r.nFirstSector) + "-" + std::to_string(r.nLastSector) + ":" +
                                    std::to_string(r.nPercent)});
    if (!m_config.FlakyRanges.empty())
        argv.insert(argv.end(), {"--seed", std::to_string(m_config.nSeed)});
    for (const FLIP_RANGE& r : m_config.FlipRanges)
        argv.insert(argv.end(),
                    {"--flip", std::to_string(r.nFirstSector) + "-" + std::to_string(r.nLastSector)});
    if (m_config.nStopStoringAfterMiB)
        argv.insert(argv.end(), {"--stop-storing-after", std::to_string(*m_config.nStopStoringAfterMiB)});
    if (m_config.Slc)
        argv.insert(argv.end(), {"--slc", std::to_string(m_config.Slc->nFastMiB) + ":" +
                                              std::to_string(m_config.Slc->nUsPerMiB) + ":" +
                                              std::to_string(m_config.Slc->nIdleMs)});
    if (m_config.nVanishAfterMiB)
        argv.insert(argv.end(), {"--vanish-after", std::to_string(*m_config.nVanishAfterMiB)});
    if (m_config.bVanishWithEnxio)
        argv.insert(argv.end(), {"--vanish-errno", "enxio"});
    argv.push_back(m_strMount);

    EnsureFusectl();
    std::string strLog = m_pDir->File("faultdisk.log");
    pid_t pidSelf = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return Fail("fork failed");
    if (pid == 0) {
        // A session of its own: no SIGHUP or terminal signal of the test's session reaches it.
        ::setsid();
        // A crashed test leaves no rig serving behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != pidSelf)
            ::_exit(127);
        int nNull = ::open("/dev/null", O_RDONLY);
        int nLog = ::open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(nNull, 0);
        ::dup2(nLog, 1);
        ::dup2(nLog, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;

    Clock::time_point tEnd = Clock::now() + kStartBound;
    for (;;) {
        if (::access(m_strPidFile.c_str(), F_OK) == 0)
            break;
        int nStatus = 0;
        if (::waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            m_pid = -1;
            return Fail("faultdisk exited at start");
        }
        if (Clock::now() >= tEnd)
            return Fail("faultdisk did not come up in time");
        std::this_thread::sleep_for(kPoll);
    }
    m_bMounted = true;
    if (!FindConnection())
        return Fail("no FUSE connection found for " + m_strMount);
    return true;
}

// The connection's number is the mount's anonymous device number; mountinfo gives it without
// asking the rig (which may be the thing that hangs).
bool CFaultDisk::FindConnection() {
    std::string strDev;
    if (!IsMounted(m_strMount, &strDev))
        return false;
    unsigned nMajor = 0, nMinor = 0;
    if (std::sscanf(strDev.c_str(), "%u:%u", &nMajor, &nMinor) != 2)
        return false;
    m_strConnection = std::string(kFusectl) + "/" + std::to_string((nMajor << 20) | nMinor);
    return ::access((m_strConnection + "/abort").c_str(), W_OK) == 0;
}

std::optional<FAULTDISK_STATS> CFaultDisk::Stats() const {
    if (m_pid <= 0 || m_bFrozen)
        return std::nullopt; // a stopped rig would leave the read hanging
    std::ifstream f(m_strMount + "/stats");
    if (!f)
        return std::nullopt;
    FAULTDISK_STATS st;
    const std::pair<const char*, uint64_t*> fields[] = {
        {"flaky_failures", &st.nFlakyFailures}, {"flipped_sectors", &st.nFlippedSectors},
        {"written_bytes", &st.nWrittenBytes},   {"unstored_bytes", &st.nUnstoredBytes},
        {"slc_slept_us", &st.nSlcSleptUs},      {"slow_slept_us", &st.nSlowSleptUs}};
    size_t nSeen = 0;
    std::string strName;
    uint64_t nValue = 0;
    while (f >> strName >> nValue)
        for (const auto& [pszName, pField] : fields)
            if (strName == pszName) {
                *pField = nValue;
                ++nSeen;
            }
    if (nSeen != std::size(fields))
        return std::nullopt;
    return st;
}

bool CFaultDisk::Vanish() {
    return m_pid > 0 && ::kill(m_pid, SIGUSR1) == 0;
}

bool CFaultDisk::Freeze() {
    if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0)
        return false;
    m_bFrozen = true;
    return true;
}

bool CFaultDisk::Abort() {
    if (m_strConnection.empty())
        return false;
    int fd = ::open((m_strConnection + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool bOk = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return bOk;
}

bool CFaultDisk::DetachNode() {
    if (m_strNode.empty())
        return false;
    const bool bOk = RunCommandBounded({"losetup", "-d", m_strNode}, kCommandBound, nullptr) == 0;
    m_strNode.clear();
    return bOk;
}

void CFaultDisk::Stop() {
    // A frozen rig would hold up the detach (the loop device drains its queue first).
    if (m_bFrozen)
        Abort();
    bool bLoopHeld = false;
    if (!m_strNode.empty()) {
        pid_t pidStuck = -1;
        if (RunCommandBounded({"losetup", "-d", m_strNode}, kCommandBound, nullptr, &pidStuck) == -2) {
            Abort();
            WaitChild(pidStuck, kExitBound);
        }
        // Still bound: someone holds the node open, and the detach only set autoclear.
        bLoopHeld = ::access(("/sys/block/" + m_strNode.substr(5) + "/loop/backing_file").c_str(), F_OK) == 0;
        m_strNode.clear();
    }
    if (m_bMounted) {
        // With partitions the loop device lets go of the served file a moment after the detach
        // (the kernel drops it from a work queue), so the mount is busy for a while.
        Clock::time_point tEnd = Clock::now() + (bLoopHeld ? milliseconds(0) : kUnmountBound);
        bool bDone = false;
        while (!(bDone = ::umount2(m_strMount.c_str(), 0) == 0) && errno == EBUSY && Clock::now() < tEnd)
            std::this_thread::sleep_for(kPoll);
        // A device node still held open somewhere keeps the served file busy: detach the mount
        // from the tree anyway, the rig's end below then fails that holder's I/O.
        if (bDone || ::umount2(m_strMount.c_str(), MNT_DETACH) == 0 || !IsMounted(m_strMount))
            m_bMounted = false;
    }
    if (m_pid > 0) {
        if (m_bFrozen)
            ::kill(m_pid, SIGCONT);
        // After the unmount the rig ends by itself; a lazily detached one needs telling.
        if (!WaitChild(m_pid, kExitBound)) {
            ::kill(m_pid, SIGTERM);
            if (!WaitChild(m_pid, kExitBound)) {
                Abort();
                ::kill(m_pid, SIGKILL);
                WaitChild(m_pid, kExitBound);
            }
        }
        m_pid = -1;
    }
    m_bFrozen = false;
    m_strConnection.clear();
    // Never remove the folder while the rig is still mounted in it: removal would walk into it.
    if (m_bMounted)
        (void)m_pDir.release();
    else
        m_pDir.reset();
}
