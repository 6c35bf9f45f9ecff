#include "ui/CFileOpener.h"

#include "ui/MessageBox.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The reason is in the last lines a program wrote, whatever it printed before.
constexpr off_t kReasonBytes = 2048;

QString LastOutput(int fd) {
    const off_t nSize = ::lseek(fd, 0, SEEK_END);
    if (nSize <= 0)
        return QString();
    const off_t nFrom = std::max<off_t>(0, nSize - kReasonBytes);
    std::string str(size_t(nSize - nFrom), '\0');
    const ssize_t nRead = ::pread(fd, str.data(), str.size(), nFrom);
    str.resize(nRead > 0 ? size_t(nRead) : 0);
    return QString::fromLocal8Bit(str).trimmed();
}

} // namespace

// One program started for one file: its pid, a descriptor that becomes readable when it ends,
// and the unnamed file that holds what it wrote.
struct CFileOpener::RUN {
    QString strPath;
    pid_t pid = -1;
    int nPidFd = -1;
    int nOutputFd = -1;
    QSocketNotifier* pNotifier = nullptr;

    ~RUN() {
        // The notifier may be the sender of the signal being handled: it goes once that is done.
        if (pNotifier) {
            pNotifier->setEnabled(false);
            pNotifier->deleteLater();
        }
        for (int fd : {nPidFd, nOutputFd})
            if (fd >= 0)
                ::close(fd);
    }
};

CFileOpener::CFileOpener(QWidget* pBoxParent, QStringList program)
    : m_pBoxParent(pBoxParent), m_program(std::move(program)) {}

// A program still running when the window closes (a browser showing the manual) stays open.
CFileOpener::~CFileOpener() = default;

void CFileOpener::Open(const QUrl& url) {
    const QString strPath = url.isLocalFile() ? url.toLocalFile() : url.toString();
    auto pRun = std::make_unique<RUN>();
    pRun->strPath = strPath;
    // Unlike a pipe, an unnamed file never fails the program's writes, even after this process
    // has gone, and it leaves nothing behind.
    pRun->nOutputFd = ::memfd_create("vornik-open", MFD_CLOEXEC);
    if (pRun->nOutputFd < 0)
        return Tell(strPath, QString::fromLocal8Bit(std::strerror(errno)));

    std::vector<std::string> args;
    for (const QString& str : m_program)
        args.push_back(str.toStdString());
    args.push_back(QFile::encodeName(strPath).toStdString());
    std::vector<char*> argv;
    for (std::string& str : args)
        argv.push_back(str.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pRun->nOutputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, pRun->nOutputFd, 2);
    const int nErr = ::posix_spawnp(&pRun->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nErr != 0)
        return Tell(strPath, QStringLiteral("%1: %2").arg(m_program.value(0),
                                                          QString::fromLocal8Bit(std::strerror(nErr))));

    pRun->nPidFd = int(::syscall(SYS_pidfd_open, pRun->pid, 0));
    if (pRun->nPidFd < 0)
        return; // started, but its end cannot be watched here: nothing to tell
    pRun->pNotifier = new QSocketNotifier(pRun->nPidFd, QSocketNotifier::Read, this);
    connect(pRun->pNotifier, &QSocketNotifier::activated, this, [this, p = pRun.get()] { OnEnded(p); });
    m_runs.push_back(std::move(pRun));
}

void CFileOpener::OnEnded(RUN* pRun) {
    auto it = std::find_if(m_runs.begin(), m_runs.end(), [&](const auto& p) { return p.get() == pRun; });
    if (it == m_runs.end())
        return;
    const std::unique_ptr<RUN> run = std::move(*it);
    m_runs.erase(it);
    int nStatus = 0;
    if (::waitpid(run->pid, &nStatus, WNOHANG) != run->pid)
        return;
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
        return;
    QString strReason = LastOutput(run->nOutputFd);
    if (strReason.isEmpty())
        strReason =
            WIFEXITED(nStatus)
                ? QStringLiteral("%1 ended with exit code %2.")
                      .arg(m_program.value(0))
                      .arg(WEXITSTATUS(nStatus))
                : QStringLiteral("%1 was ended by signal %2.").arg(m_program.value(0)).arg(WTERMSIG(nStatus));
    Tell(run->strPath, strReason);
}

void CFileOpener::Tell(const QString& strPath, const QString& strReason) {
    ShowMessageBox(m_pBoxParent, QStringLiteral("Could not open %1:\n\n%2").arg(strPath, strReason),
                   QStringLiteral("Vornik"), QMessageBox::Warning);
}
