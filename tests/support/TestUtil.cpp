#include "tests/support/TestUtil.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

int RunCommand(const std::vector<std::string>& argv, std::string* pOutput) {
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        if (!pOutput) {
            int nNull = ::open("/dev/null", O_WRONLY);
            ::dup2(nNull, 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    std::string strOut;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0)
        strOut.append(buf, static_cast<size_t>(n));
    ::close(pipeFd[0]);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    if (pOutput)
        *pOutput = strOut;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

CTempDir::CTempDir() {
    const char* pszBase = std::getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase && *pszBase ? pszBase : "/var/tmp") + "/vornik-test-XXXXXX";
    if (!::mkdtemp(strTemplate.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = strTemplate;
}

CTempDir::~CTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

bool MakeSparseFile(const std::string& strPath, unsigned long long nBytes) {
    int fd = ::open(strPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool bOk = ::ftruncate(fd, static_cast<off_t>(nBytes)) == 0;
    ::close(fd);
    return bOk;
}
