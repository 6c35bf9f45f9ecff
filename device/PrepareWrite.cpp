/*
 * Takes a disk from a name given by the user to a device open for writing, in a fixed order of
 * checks and questions. ConfirmDiskForWriting resolves the disk, then runs the guard, the
 * read-only test, the caller's checks, the left journal and the last question; OpenWithMounts
 * unmounts, opens and tests the size. PrepareDiskForWriting does both at once, while
 * OpenConfirmedDisk lets a caller do other work in between. One PREPARED_DISK carries the state
 * through, and the first step that fails records itself there through Stop. Functions set in
 * PREPARE_WRITE_SYSTEM replace the real system calls.
 */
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

std::vector<MOUNT_ENTRY> MountsOf(const PREPARE_WRITE_SYSTEM& system, const std::string& strDisk) {
    return system.fnMounts ? system.fnMounts(strDisk) : GetDiskMounts(strDisk, system.roots);
}

ASK_MESSAGE UnmountQuestion(const std::string& strDisk, const std::vector<MOUNT_ENTRY>& mounts) {
    ASK_MESSAGE q;
    q.strText = "The file systems of " + NameDiskForQuestion(strDisk) + " are mounted at " +
                JoinMountPoints(mounts) +
                ". They must be unmounted before the disk is written. Unmount them now?";
    q.eTone = ASK_MESSAGE::Question;
    return q;
}

// Releases the device as well, so a stopped result does not keep the disk held. nErrno is not
// touched; callers that have one set it afterwards.
void Stop(PREPARED_DISK& r, EPrepareStep eStep, std::string strError, bool bDeclined = false) {
    r.bOk = false;
    r.eStep = eStep;
    r.strError = std::move(strError);
    r.bDeclined = bDeclined;
    r.pDevice.reset();
}

// A confirmation stopped at eStep: what Confirm returns.
PREPARED_DISK Stopped(PREPARED_DISK& r, EPrepareStep eStep, std::string strError, bool bDeclined = false) {
    // Moves r out, so the caller must return at once and not use r, or references into it, again.
    Stop(r, eStep, std::move(strError), bDeclined);
    return std::move(r);
}

} // namespace

std::string ReadOnlyRefusal(const std::string& strDisk, const std::string& strPurpose) {
    if (!IsDiskReadOnly(strDisk))
        return {};
    return strDisk + " is read-only (a write-protected card?): " + strPurpose + " has to write to it.";
}

// False also when the disk cannot be opened for reading; that failure then appears with its own
// reason when the disk is opened for writing.
bool IsDiskReadOnly(const std::string& strDisk) {
    int fd = ::open(strDisk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    int nRo = 0;
    bool bRo = false;
    // A block device is asked for its own read-only flag. For an image only EROFS counts, meaning
    // a read-only file system below it; missing permission is a different problem, reported at the
    // open.
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        bRo = ::ioctl(fd, BLKROGET, &nRo) == 0 && nRo != 0;
    else
        bRo = ::access(strDisk.c_str(), W_OK) != 0 && errno == EROFS;
    ::close(fd);
    return bRo;
}

std::string OpenForWritingErrorText(const std::string& strDisk, int nErrno) {
    std::string s = "Cannot open " + strDisk + " for writing: " + DiskAccessErrorText(nErrno);
    // The exclusive open gives EBUSY for any holder. If a live run holds this disk's journal, the
    // message can name that run instead of listing the possible causes.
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

PREPARED_DISK ConfirmDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker) {
    PREPARED_DISK r;
    r.bUnmountAgreed = request.bAgreed;
    const PREPARE_WRITE_SYSTEM& system = request.system;
    std::string strWhyNot;
    if (system.fnResolve) {
        r.strDisk = system.fnResolve(request.strDriveId, strWhyNot);
    } else {
        // A partition resolves to its whole disk, which is what all later steps work on.
        r.strDisk = GetWholeDisk(request.strDriveId, system.roots);
        if (r.strDisk.empty())
            strWhyNot = request.strDriveId + " is not a disk, partition or disk image.";
        else if (strWhyNot = DiskTooSmallToTestText(r.strDisk); !strWhyNot.empty())
            r.strDisk.clear();
    }
    if (r.strDisk.empty())
        return Stopped(r, EPrepareStep::NotADisk, strWhyNot);
    const std::string& strDisk = r.strDisk;
    // A fixed disk the user allowed earlier in this start is allowed as if up front.
    const DISK_GUARD_RESULT guard =
        system.fnGuard
            ? system.fnGuard(strDisk, asker)
            : GuardDiskForWriting(strDisk, asker,
                                  request.bGuardAnswered ? EFixedDiskPolicy::Allowed : GetFixedDiskPolicy(),
                                  GUARD_ROOTS(system.roots));
    // The guard comes before the journal step, so no saved data is written to a disk the user has
    // not allowed.
    if (!guard.bOk)
        return Stopped(r, EPrepareStep::Guard, guard.strError, guard.bDeclined);
    if (request.bWrites) {
        std::string s =
            system.fnReadOnly ? system.fnReadOnly(strDisk) : ReadOnlyRefusal(strDisk, request.strPurpose);
        if (!s.empty())
            return Stopped(r, EPrepareStep::ReadOnly, s);
    }
    // A local copy, since the request is const; its value after fnChecks decides how a left
    // journal is handled.
    ELeftJournal eLeftJournal = request.eLeftJournal;
    if (request.fnChecks && !request.fnChecks(strDisk, eLeftJournal))
        return Stopped(r, EPrepareStep::Checks, {});
    if (eLeftJournal != ELeftJournal::Ignore) {
        // Passes true because the guard has just let this disk through, so the put-back does not
        // ask about it a second time.
        LEFT_JOURNAL_CHECK left = PutBackLeftJournal(strDisk, asker, true);
        // A live run's journal stops the run under every setting that gets here. A declined or
        // failed put-back stops it only under Required; otherwise the reason is logged and the run
        // goes on.
        if (!left.bOk && (left.bInUse || eLeftJournal == ELeftJournal::Required))
            return Stopped(r, EPrepareStep::Journal, left.strError, left.bDeclined);
        if (!left.bOk && request.fnLog)
            request.fnLog(left.strError, true);
    }
    // Read only now because putting a journal back prepares the disk too and may have unmounted
    // its file systems.
    r.mounts = MountsOf(system, strDisk);
    std::optional<ASK_MESSAGE> question;
    // The caller's question replaces the standard one, and a yes to it also counts as consent to
    // unmount. If there are mounts but no question and no earlier consent, bUnmountAgreed stays
    // false and OpenWithMounts refuses.
    if (request.fnQuestion)
        question = request.fnQuestion(strDisk, r.mounts);
    else if (!r.mounts.empty() && !request.bAgreed)
        question = UnmountQuestion(strDisk, r.mounts);
    if (question) {
        if (!asker.Ask(*question))
            return Stopped(r, EPrepareStep::Question,
                           r.mounts.empty()
                               ? "Nothing was done."
                               : "Nothing was done: the file systems of " + strDisk + " stay mounted.",
                           true);
        r.bUnmountAgreed = true;
    }
    r.bOk = true;
    return r;
}

namespace {

// Steps 7-9 with the disk's mounts as they are now.
void OpenWithMounts(PREPARED_DISK& r, const PREPARE_WRITE_REQUEST& request,
                    const std::vector<MOUNT_ENTRY>& mounts) {
    // The mounts argument may be r.mounts itself, so nothing here, Stop included, may change that
    // list while it is in use.
    const PREPARE_WRITE_SYSTEM& system = request.system;
    const std::string& strDisk = r.strDisk;
    if (!mounts.empty()) {
        if (!r.bUnmountAgreed) {
            Stop(r, EPrepareStep::Unmount,
                 "Nothing was done: " + JoinMountPoints(mounts) + " of " + strDisk + " is mounted.");
            r.nErrno = EBUSY;
            return;
        }
        std::string strError;
        const bool bUnmounted = system.fnUnmount ? system.fnUnmount(strDisk, strError)
                                                 : UnmountDisk(strDisk, strError, system.roots);
        if (!bUnmounted) {
            Stop(r, EPrepareStep::Unmount, strError + "."); // it names the mount point and why
            r.nErrno = EBUSY;
            return;
        }
        // Stays true even if the open below fails, so the caller can tell that the file systems
        // are no longer mounted.
        r.bUnmounted = true;
        if (request.fnLog)
            for (const auto& m : mounts)
                request.fnLog("Unmounted " + m.strMountPoint + ".", false);
    }
    int nErr = 0;
    // The exclusive open also closes the gap after unmounting: if something mounts a disk node
    // again in between, this fails with EBUSY.
    r.pDevice = system.fnOpen ? system.fnOpen(strDisk, nErr)
                              : PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadWrite, nErr);
    if (!r.pDevice) {
        Stop(r, EPrepareStep::Open, OpenForWritingErrorText(strDisk, nErr) + ".");
        r.nErrno = nErr;
        return;
    }
    // Measured on the device actually opened, which also covers a disk that came from fnResolve
    // and skipped the earlier size test. Stop closes it again.
    if (std::string s = TooSmallToTestText(strDisk, r.pDevice->Size(), r.pDevice->SectorSize()); !s.empty())
        Stop(r, EPrepareStep::TooSmall, s);
}

} // namespace

// Needs the result of ConfirmDiskForWriting for the same request. A stopped result passes through
// unchanged, with its first error kept.
void OpenConfirmedDisk(PREPARED_DISK& r, const PREPARE_WRITE_REQUEST& request) {
    // What is mounted now: the run may have used a file system since the question (the speed
    // test's packet files), and something may have been mounted that nobody agreed to lose.
    if (r.bOk)
        OpenWithMounts(r, request, MountsOf(request.system, r.strDisk));
}

PREPARED_DISK PrepareDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker) {
    PREPARED_DISK r = ConfirmDiskForWriting(request, asker);
    // Uses the mounts just confirmed without a second look. If there were none and one has
    // appeared since, the exclusive open of a disk node fails instead of unmounting it unasked.
    if (r.bOk)
        OpenWithMounts(r, request, r.mounts);
    return r;
}
