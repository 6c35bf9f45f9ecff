#include "capacity/ProbeStart.h"

#include "capacity/Verdict.h"
#include "device/DeviceQuery.h"
#include "device/DiskGuard.h"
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

// Write-protected cards (the lock slider) and read-only loop devices open for writing on some
// drivers and only fail at the first write; ask the kernel first.
bool IsReadOnly(const std::string& strDisk) {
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

std::unique_ptr<PosixBlockDevice> OpenForWriting(const std::string& strDisk, std::string& strError) {
    int nErr = 0;
    auto p = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadWrite, nErr);
    if (!p) {
        strError = "Cannot open " + strDisk + " for writing: " + std::strerror(nErr) +
                   (nErr == EBUSY ? " (something else holds the disk)" : "") +
                   (nErr == EACCES || nErr == EPERM ? " (run as root or join the group disk)" : "");
    }
    return p;
}

std::string Plural(uint64_t n, const char* pszWord) {
    return std::to_string(n) + " " + pszWord + (n == 1 ? "" : "s");
}

} // namespace

PROBE_START_RESULT StartCapacityProbe(const std::string& strDriveId, bool bDestructive, CAsker& asker) {
    PROBE_START_RESULT r;
    std::string strDisk = GetWholeDisk(strDriveId);
    if (strDisk.empty()) {
        r.strError = strDriveId + " is not a disk, partition or disk image.";
        return r;
    }
    r.run.strDisk = strDisk;
    if (std::string s = DiskTooSmallToTestText(strDisk); !s.empty()) {
        r.strError = s;
        return r;
    }
    if (DISK_GUARD_RESULT guard = GuardDiskForWriting(strDisk, asker); !guard.bOk) {
        r.bDeclined = guard.bDeclined;
        r.strError = guard.strError;
        return r;
    }
    if (IsReadOnly(strDisk)) {
        r.strError =
            strDisk + " is read-only (a write-protected card?): the capacity probe has to write to it.";
        return r;
    }
    if (std::string s = UnmountAfterAsking(strDisk, asker, r.bDeclined); !s.empty()) {
        r.strError = s;
        return r;
    }
    r.run.pDevice = OpenForWriting(strDisk, r.strError);
    if (!r.run.pDevice)
        return r;
    if (r.run.pDevice->Size() == 0) {
        r.strError = strDisk + " reports a size of 0 bytes (no medium?).";
        return r;
    }
    JOURNAL_IDENTITY id = GetJournalIdentity(strDisk, *r.run.pDevice);
    std::string strJournal = JournalPathFor(strDisk);

    // A journal left by a run that never finished holds this disk's data: it goes back first,
    // and a new run may not start over it.
    if (::access(strJournal.c_str(), F_OK) == 0) {
        std::string strError;
        auto pOld = CJournal::Open(strJournal, strError);
        if (!pOld) {
            r.strError = "A journal of an earlier run was found but cannot be read: " + strError +
                         " Move it away to probe the disk.";
            return r;
        }
        if (std::string s = JournalMismatch(pOld->Identity(), id); !s.empty()) {
            r.strError = s;
            return r;
        }
        ASK_MESSAGE q;
        q.strText = "An earlier run on " + strDisk +
                    " did not finish: " + Plural(pOld->EntryCount(), "block") + " (" +
                    FormatCapacity(pOld->SavedBytes()) + ") of its data are saved in " + strJournal +
                    ". Put them back on the disk now?";
        q.eTone = ASK_MESSAGE::Question;
        if (!asker.Ask(q)) {
            r.bDeclined = true;
            r.strError = "Nothing was done: the saved data must go back before the disk is probed again "
                         "(vornik-cli probe --restore " +
                         strJournal + ").";
            return r;
        }
        JOURNAL_RESTORE rr = pOld->Restore(*r.run.pDevice);
        if (!rr.bOk) {
            r.strError = "Putting back the saved data failed: " + rr.strError + ". The journal stays in " +
                         strJournal + ".";
            return r;
        }
        ASK_MESSAGE done;
        done.strText = "The saved data is back on " + strDisk + " (" + FormatCapacity(rr.nBytes) + ").";
        done.eTone = ASK_MESSAGE::Information;
        asker.Tell(done);
    }

    if (bDestructive) {
        ASK_MESSAGE q;
        q.strText = "The probe will overwrite parts of " + NameDiskForQuestion(strDisk) +
                    " without keeping a copy: the data there will be lost. Go on?";
        q.eTone = ASK_MESSAGE::Warning;
        if (!asker.Ask(q)) {
            r.bDeclined = true;
            r.strError = "Nothing was done.";
            return r;
        }
    } else {
        std::string strError;
        r.run.pJournal = CJournal::Create(strJournal, id, strError);
        if (!r.run.pJournal) {
            r.strError = "Cannot keep a copy of the data the probe overwrites: " + strError;
            return r;
        }
    }
    r.bOk = true;
    return r;
}

JOURNAL_FILE_RESTORE RestoreJournalFile(const std::string& strJournalPath, CAsker& asker) {
    JOURNAL_FILE_RESTORE r;
    std::string strError;
    auto pJournal = CJournal::Open(strJournalPath, strError);
    if (!pJournal) {
        r.strError = strError;
        return r;
    }
    r.strDisk = pJournal->Identity().strNode;
    if (DISK_GUARD_RESULT guard = GuardDiskForWriting(r.strDisk, asker); !guard.bOk) {
        r.strError = guard.strError;
        return r;
    }
    bool bDeclined = false;
    if (std::string s = UnmountAfterAsking(r.strDisk, asker, bDeclined); !s.empty()) {
        r.strError = s;
        return r;
    }
    auto pDevice = OpenForWriting(r.strDisk, r.strError);
    if (!pDevice)
        return r;
    if (std::string s = JournalMismatch(pJournal->Identity(), GetJournalIdentity(r.strDisk, *pDevice));
        !s.empty()) {
        r.strError = s;
        return r;
    }
    r.restore = pJournal->Restore(*pDevice);
    if (!r.restore.bOk) {
        r.strError = "Putting back the saved data failed: " + r.restore.strError + ". The journal stays in " +
                     strJournalPath + ".";
        return r;
    }
    r.bOk = true;
    return r;
}
