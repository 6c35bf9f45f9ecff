/*
 * Runs child processes under a time limit and provides the files, folders and environment settings
 * tests work with. RunCommand and, through it, FileSha256 rest on RunCommandBounded, which forks,
 * collects stdout through a pipe and reaps the child. CTempDir and CScopedEnv undo in their
 * destructors what their constructors did.
 */
#include "tests/support/TestUtil.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::minutes kCommandBound{5};
} // namespace

int RunCommandBounded(const std::vector<std::string>& argv, std::chrono::milliseconds tBound,
                      std::string* pOutput, pid_t* pChild) {
    int pipeFd[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 puts on descriptor
    // 1 loses that flag, so stdout survives the exec.
    if (::pipe2(pipeFd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        int nNull = ::open("/dev/null", O_RDWR);
        ::dup2(nNull, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs the null terminator. If it fails, _exit ends the child with 127 without
        // running the parent's exit handlers.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    std::string strOut;
    auto tEnd = std::chrono::steady_clock::now() + tBound;
    int nStatus = 0;
    bool bExited = false;
    bool bEof = false;
    // Output is read while waiting, since a child that fills the pipe would block and never exit.
    while (std::chrono::steady_clock::now() < tEnd) {
        // At end of file poll would return at once every time, so the loop sleeps instead of
        // spinning.
        if (!bEof) {
            pollfd p{pipeFd[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kPoll.count())) > 0) {
                char buf[4096];
                ssize_t n = ::read(pipeFd[0], buf, sizeof buf);
                if (n > 0)
                    strOut.append(buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    bEof = true;
            }
        } else {
            std::this_thread::sleep_for(kPoll);
        }
        if (::waitpid(pid, &nStatus, WNOHANG) == pid) {
            bExited = true;
            break;
        }
    }
    if (bExited) {
        // Drain what is left; the writer is gone, so this ends.
        char buf[4096];
        ssize_t n;
        while (!bEof && (n = ::read(pipeFd[0], buf, sizeof buf)) > 0)
            strOut.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
    if (pOutput)
        *pOutput = strOut;
    // A child already reaped is reported as -1, so the caller does not wait for it again.
    if (pChild)
        *pChild = bExited ? -1 : pid;
    if (!bExited)
        return -2;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

int RunCommand(const std::vector<std::string>& argv, std::string* pOutput) {
    return RunCommandBounded(argv, kCommandBound, pOutput);
}

std::string FileSha256(const std::string& strPath) {
    std::string strOut;
    if (RunCommand({"sha256sum", strPath}, &strOut) != 0 || strOut.size() < 64)
        return {};
    return strOut.substr(0, 64);
}

CTempDir::CTempDir() {
    const char* pszBase = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so it needs a writable string. An empty TMPDIR counts
    // as unset.
    std::string strTemplate = std::string(pszBase && *pszBase ? pszBase : "/var/tmp") + "/vornik-test-XXXXXX";
    if (!::mkdtemp(strTemplate.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = strTemplate;
}

CTempDir::~CTempDir() {
    // The error_code overload reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

CScopedEnv::CScopedEnv(const char* pszName, const std::string& strValue) : m_strName(pszName) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves m_old
    // empty, unlike one set to an empty string.
    if (const char* pszOld = std::getenv(pszName))
        m_old = pszOld;
    ::setenv(pszName, strValue.c_str(), 1);
}

CScopedEnv::~CScopedEnv() {
    if (m_old)
        ::setenv(m_strName.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_strName.c_str());
}

bool MakeSparseFile(const std::string& strPath, unsigned long long nBytes) {
    int fd = ::open(strPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool bOk = ::ftruncate(fd, static_cast<off_t>(nBytes)) == 0;
    ::close(fd);
    return bOk;
}

std::string WithoutSlowRegionLines(const std::string& strText) {
    std::istringstream in(strText);
    std::string strKept, strLine;
    while (std::getline(in, strLine))
        if (!(strLine.starts_with("MiB ") && strLine.ends_with("\u00d7 slower than the rest of the card.")))
            strKept += strLine + '\n';
    // The loop ends every kept line with a newline, so one is taken off when the input had none at
    // its end: "a\nb" is first collected as "a\nb\n".
    if (!strText.empty() && strText.back() != '\n' && !strKept.empty())
        strKept.pop_back();
    return strKept;
}
