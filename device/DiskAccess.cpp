/*
 * Opens disk nodes and unmounts file systems under one process-wide policy, either by direct
 * system calls or through udisks2. A direct attempt comes first unless the policy is Udisks, and
 * the service is asked only after a permission refusal on a block device. Failures leave an errno
 * and a sentence in per-thread state, which DiskAccessErrorText reads back. That text must be
 * fetched on the thread that failed, before another failure there replaces it.
 */
#include "device/DiskAccess.h"

#include "device/Udisks.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<DiskAccessPolicy> g_ePolicy{DiskAccessPolicy::Auto};

// One set per thread, so a drive scan on one thread cannot overwrite the reason another thread is
// about to show.
thread_local int t_nLastErrno = 0;
thread_local std::string t_strLastError;
thread_local bool t_bLastNeedsPassword = false;

void Remember(int nErrno, const std::string& strText) {
    t_nLastErrno = nErrno;
    t_strLastError = strText;
}

// stat follows symbolic links, so a link to a disk node counts as a block device; a path that
// cannot be read counts as none.
bool IsBlockDevice(const std::string& strPath) {
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool NotPermitted(int nErrno) {
    return nErrno == EACCES || nErrno == EPERM;
}

// Folds a service result into an errno so that callers handle both paths alike. Failed keeps the
// service's own errno if it has one, else EIO, so a failure never comes back as 0.
int ErrnoOf(const UDISKS_RESULT& r) {
    switch (r.eStatus) {
    case UdisksStatus::Ok:
        return 0;
    case UdisksStatus::NotRunning:
        return ECONNREFUSED;
    case UdisksStatus::Refused:
    case UdisksStatus::NeedPassword:
        return EACCES;
    case UdisksStatus::NoSuchDrive:
        return ENODEV;
    case UdisksStatus::Failed:
        break;
    }
    return r.nErrno ? r.nErrno : EIO;
}

} // namespace

void SetDiskAccessPolicy(DiskAccessPolicy ePolicy) {
    g_ePolicy = ePolicy;
}

DiskAccessPolicy GetDiskAccessPolicy() {
    return g_ePolicy;
}

bool ParseDiskAccessPolicy(const std::string& strText, DiskAccessPolicy& ePolicy) {
    if (strText == "auto")
        ePolicy = DiskAccessPolicy::Auto;
    else if (strText == "direct")
        ePolicy = DiskAccessPolicy::Direct;
    else if (strText == "udisks")
        ePolicy = DiskAccessPolicy::Udisks;
    else
        return false;
    return true;
}

int OpenDiskNode(const std::string& strPath, int nFlags, int& nErrno, bool bInteractive) {
    nErrno = 0;
    // Cleared before any return, because CheckDiskAccess reads this flag after the call and must
    // not see the answer for an earlier disk.
    t_bLastNeedsPassword = false;
    const DiskAccessPolicy ePolicy = GetDiskAccessPolicy();
    const bool bBlock = IsBlockDevice(strPath);
    std::string strDirect;
    if (ePolicy != DiskAccessPolicy::Udisks || !bBlock) {
        int fd = ::open(strPath.c_str(), nFlags);
        if (fd >= 0)
            return fd;
        nErrno = errno;
        // Only a permission refusal can be cured by the service; errors such as ENOMEDIUM or EROFS
        // are final here, as is a failure on an image file.
        if (!bBlock || ePolicy == DiskAccessPolicy::Direct || !NotPermitted(nErrno)) {
            Remember(nErrno, strPath + ": " + std::strerror(nErrno));
            return -1;
        }
        strDirect = std::string("direct open: ") + std::strerror(nErrno) + "; ";
    }
    int fd = -1;
    UDISKS_RESULT r = UdisksOpenDevice(strPath, nFlags, bInteractive, fd);
    if (r.Ok())
        return fd;
    // In Auto a service that is not there changes nothing: the direct refusal stands.
    if (ePolicy == DiskAccessPolicy::Udisks || r.eStatus != UdisksStatus::NotRunning)
        nErrno = ErrnoOf(r);
    // With Auto, a direct EACCES followed by NotRunning still returns EACCES, while NoSuchDrive
    // turns it into ENODEV; the text carries both attempts either way.
    Remember(nErrno, strPath + ": " + strDirect + "udisks2: " + r.strError);
    t_bLastNeedsPassword = r.eStatus == UdisksStatus::NeedPassword;
    return -1;
}

std::string DiskAccessErrorText(int nErrno) {
    // The stored sentence is used only when the errno matches, so an unrelated error gets the
    // plain system text.
    if (nErrno != 0 && nErrno == t_nLastErrno && !t_strLastError.empty())
        return t_strLastError;
    return std::strerror(nErrno);
}

int CheckDiskAccess(const std::string& strNode) {
    int nErrno = 0;
    int fd = OpenDiskNode(strNode, O_RDWR | O_CLOEXEC, nErrno, false);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // Allowed after a password: offered, and the password is asked for when it is opened.
    return t_bLastNeedsPassword ? 0 : nErrno;
}

bool UnmountMount(const MOUNT_ENTRY& mount, std::string& strError) {
    const DiskAccessPolicy ePolicy = GetDiskAccessPolicy();
    std::string strDirect;
    if (ePolicy != DiskAccessPolicy::Udisks) {
        // Flags are 0, so a mount in use fails with EBUSY; that is no permission error, and it is
        // reported without asking the service.
        if (::umount2(mount.strMountPoint.c_str(), 0) == 0)
            return true;
        int nErrno = errno;
        if (ePolicy == DiskAccessPolicy::Direct || !NotPermitted(nErrno) || !IsBlockDevice(mount.strSource)) {
            strError = "Cannot unmount " + mount.strMountPoint + ": " + std::strerror(nErrno);
            Remember(nErrno, strError);
            return false;
        }
        strDirect = std::string("direct unmount: ") + std::strerror(nErrno) + "; ";
    }
    UDISKS_RESULT r = UdisksUnmount(mount.strSource);
    if (r.Ok())
        return true;
    strError = "Cannot unmount " + mount.strMountPoint + ": " + strDirect + "udisks2: " + r.strError;
    Remember(ErrnoOf(r), strError);
    return false;
}
