#include "diagnose/FormatDisk.h"

#include "device/DeviceQuery.h"
#include "device/DiskAccess.h"
#include "device/DiskGuard.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "device/PrepareWrite.h"
#include "device/Udisks.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs argv with strInput on its standard input; stdout and stderr come back in strOutput.
int RunTool(const std::vector<std::string>& argv, const std::string& strInput, std::string& strOutput) {
    int inFd[2], outFd[2];
    if (::pipe2(inFd, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(outFd, O_CLOEXEC) != 0) {
        ::close(inFd[0]);
        ::close(inFd[1]);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFd[0], 0);
        ::dup2(outFd[1], 1);
        ::dup2(outFd[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(inFd[0]);
    ::close(outFd[1]);
    if (pid < 0) {
        ::close(inFd[1]);
        ::close(outFd[0]);
        return -1;
    }
    // The input is a few bytes, far below the pipe's capacity: write it all, then read.
    struct sigaction saIgnore {
    }, saOld{};
    saIgnore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &saIgnore, &saOld);
    if (!strInput.empty() && ::write(inFd[1], strInput.data(), strInput.size()) < 0)
        strOutput += std::string("cannot feed ") + argv[0] + ": " + std::strerror(errno) + "\n";
    ::close(inFd[1]);
    ::sigaction(SIGPIPE, &saOld, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            strOutput.append(buf, static_cast<size_t>(n));
    ::close(outFd[0]);
    int nStatus = 0;
    while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

constexpr uint64_t kStartSector = 2048;

// Whether the disk must be formatted by the udisks2 service: always under --access udisks, and
// in Auto where we may not write the node ourselves (sfdisk and mkfs.fat could not either).
bool FormatThroughUdisks(const std::string& strDisk) {
    struct stat st {};
    if (::stat(strDisk.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    switch (GetDiskAccessPolicy()) {
    case DiskAccessPolicy::Direct:
        return false;
    case DiskAccessPolicy::Udisks:
        return true;
    case DiskAccessPolicy::Auto:
        break;
    }
    int fd = ::open(strDisk.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

// Zeros over the disk from nFrom to its end.
bool WriteZeros(PosixBlockDevice& disk, uint64_t nFrom, std::string& strError) {
    AlignedBuffer zeros(1 << 20);
    for (uint64_t nOffset = nFrom; nOffset < disk.Size();) {
        uint64_t nBytes = std::min<uint64_t>(zeros.size(), disk.Size() - nOffset);
        IoResult r = disk.Write(nOffset, zeros.data(), nBytes);
        if (!r.Complete(nBytes)) {
            strError = disk.Path() + ": writing zeros failed: " + std::strerror(r.nErrno ? r.nErrno : EIO);
            return false;
        }
        nOffset += nBytes;
    }
    return true;
}

// Formatting runs on a worker after the dialog asked everything: nothing more is asked there.
class CNoQuestions : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return false; }
    void Tell(const ASK_MESSAGE&) override {}
};

} // namespace

int FormatDisk(const std::string& strDriveId, bool bFat32, bool bQuick, std::string& strError,
               const std::string& strLabel) {
    DISK_GEOMETRY g;
    if (const std::string strWhole = GetWholeDisk(strDriveId);
        strWhole.empty() || !GetDriveGeometry(strWhole, g)) {
        strError = strDriveId + ": not a disk or disk image";
        return FORMAT_NOFORMAT;
    }
    // The dialog passed the guard and asked before; a disk holding the system is refused here
    // too, and the disk is held exclusively while it is checked and zeroed.
    PREPARE_WRITE_REQUEST request;
    request.strDriveId = strDriveId;
    request.strPurpose = "formatting";
    request.eLeftJournal = ELeftJournal::Ignore;
    request.bGuardAnswered = true;
    request.bAgreed = true;
    CNoQuestions noQuestions;
    PREPARED_DISK disk = PrepareDiskForWriting(request, noQuestions);
    if (!disk.bOk) {
        strError = disk.strError;
        return FORMAT_NOFORMAT;
    }
    const std::string& strDisk = disk.strDisk;
    const uint64_t nLength = disk.pDevice->Size();
    const uint64_t nSector = g.BytesPerSector;
    if (nLength / nSector <= kStartSector + 64) {
        strError = strDisk + ": too small for a partition";
        return FORMAT_NOFORMAT;
    }
    const bool bUdisks = FormatThroughUdisks(strDisk);
    // The service erases the disk itself when asked to (below).
    if (!bQuick && !bUdisks && !WriteZeros(*disk.pDevice, kStartSector * nSector, strError))
        return FORMAT_ERROR;
    // sfdisk and mkfs.fat (or the udisks2 service) take the disk exclusively themselves.
    disk.pDevice.reset();

    if (bUdisks) {
        // The service writes the table and the file system itself; mkfs.fat picks FAT16 or
        // FAT32 by size there, the partition type says which was asked for.
        UDISKS_RESULT r = UdisksFormatDisk(strDisk, kStartSector * nSector, bFat32, !bQuick, strLabel);
        if (!r.Ok()) {
            strError = strDisk + ": udisks2: " + r.strError;
            return FORMAT_ERROR;
        }
        return FORMAT_DONE;
    }

    std::string strOut;
    const std::string strTable =
        "label: dos\nstart=" + std::to_string(kStartSector) + ", type=" + (bFat32 ? "c" : "e") + "\n";
    if (RunTool({"sfdisk", "--quiet", "--wipe", "always", strDisk}, strTable, strOut) != 0) {
        strError = "sfdisk failed: " + strOut;
        return FORMAT_ERROR;
    }
    // The file system goes straight into the partition's place on the whole disk, so no
    // partition node has to appear first.
    const uint64_t nBlocks = (nLength - kStartSector * nSector) / 1024;
    strOut.clear();
    std::vector<std::string> mkfs = {"mkfs.fat", "-I",
                                     "-F",       bFat32 ? "32" : "16",
                                     "-S",       std::to_string(nSector),
                                     "--offset", std::to_string(kStartSector)};
    if (!strLabel.empty())
        mkfs.insert(mkfs.end(), {"-n", strLabel});
    mkfs.insert(mkfs.end(), {strDisk, std::to_string(nBlocks)});
    if (RunTool(mkfs, "", strOut) != 0) {
        strError = "mkfs.fat failed: " + strOut;
        return FORMAT_ERROR;
    }
    return FORMAT_DONE;
}
