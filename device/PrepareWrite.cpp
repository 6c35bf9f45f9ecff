#include "device/PrepareWrite.h"

#include "device/DeviceQuery.h"
#include "device/DiskAccess.h"
#include "device/DiskGuard.h"
#include "device/Journal.h"
#include "device/JournalOffer.h"
#include "device/Mounts.h"
#include "device/TooSmall.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unmounts after one question; empty on success, else why not.
std::string UnmountAfterAsking(const std::string& strDisk, CAsker& asker, bool& bDeclined) {
    std::vector<MOUNT_ENTRY> mounts = GetDiskMounts(strDisk);
    if (mounts.empty())
        return {};
    ASK_MESSAGE q;
    q.strText = "The file systems of " + NameDiskForQuestion(strDisk) + " are mounted at " +
                JoinMountPoints(mounts) +
                ". They must be unmounted before the disk is written. Unmount them now?";
    q.eTone = ASK_MESSAGE::Question;
    if (!asker.Ask(q)) {
        bDeclined = true;
        return "Nothing was done: the file systems of " + strDisk + " stay mounted.";
    }
    std::string strError;
    if (!UnmountDisk(strDisk, strError))
        return "Cannot unmount the file systems of " + strDisk + ": " + strError;
    return {};
}

} // namespace

std::string ReadOnlyRefusal(const std::string& strDisk, const std::string& strPurpose) {
    if (!IsDiskReadOnly(strDisk))
        return {};
    return strDisk + " is read-only (a write-protected card?): " + strPurpose + " has to write to it.";
}

bool IsDiskReadOnly(const std::string& strDisk) {
    int fd = ::open(strDisk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    int nRo = 0;
    bool bRo = false;
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        bRo = ::ioctl(fd, BLKROGET, &nRo) == 0 && nRo != 0;
    else
        bRo = ::access(strDisk.c_str(), W_OK) != 0 && errno == EROFS;
    ::close(fd);
    return bRo;
}

std::string OpenForWritingErrorText(const std::string& strDisk, int nErrno) {
    std::string s = "Cannot open " + strDisk + " for writing: " + DiskAccessErrorText(nErrno);
    if (nErrno == EBUSY) {
        if (int nPid = JournalInUseBy(JournalPathFor(strDisk)))
            s += " (" + OtherRunText(nPid) + " is writing to it)";
        else
            s += " (something else holds the disk: a mount, another program or another Vornik run)";
    }
    if (nErrno == EACCES || nErrno == EPERM)
        s += " (run as root or join the group disk)";
    return s;
}

PREPARED_DISK PrepareDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker) {
    PREPARED_DISK r;
    r.strDisk = GetWholeDisk(request.strDriveId);
    if (r.strDisk.empty()) {
        r.strError = request.strDriveId + " is not a disk, partition or disk image.";
        return r;
    }
    const std::string& strDisk = r.strDisk;
    if (std::string s = DiskTooSmallToTestText(strDisk); !s.empty()) {
        r.strError = s;
        return r;
    }
    if (DISK_GUARD_RESULT guard = GuardDiskForWriting(strDisk, asker); !guard.bOk) {
        r.bDeclined = guard.bDeclined;
        r.strError = guard.strError;
        return r;
    }
    if (request.eLeftJournal == ELeftJournal::Required) {
        LEFT_JOURNAL_CHECK left = PutBackLeftJournal(strDisk, asker);
        if (!left.bOk) {
            r.bDeclined = left.bDeclined;
            r.strError = left.strError;
            return r;
        }
    }
    if (std::string s = ReadOnlyRefusal(strDisk, request.strPurpose); !s.empty()) {
        r.strError = s;
        return r;
    }
    if (std::string s = UnmountAfterAsking(strDisk, asker, r.bDeclined); !s.empty()) {
        r.strError = s;
        return r;
    }
    int nErr = 0;
    r.pDevice = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadWrite, nErr);
    if (!r.pDevice) {
        r.strError = OpenForWritingErrorText(strDisk, nErr) + ".";
        return r;
    }
    if (std::string s = TooSmallToTestText(strDisk, r.pDevice->Size(), r.pDevice->SectorSize()); !s.empty()) {
        r.strError = s;
        r.pDevice.reset();
        return r;
    }
    r.bOk = true;
    return r;
}
