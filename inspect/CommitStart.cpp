#include "inspect/CommitStart.h"

#include "device/DiskGuard.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "device/PrepareWrite.h"
#include "inspect/RawWindow.h"

namespace {

PREPARED_COMMIT Refuse(COMMIT_REFUSAL eRefusal, std::string strLog) {
    PREPARED_COMMIT commit;
    commit.eRefusal = eRefusal;
    commit.strLog = std::move(strLog);
    return commit;
}

} // namespace

PREPARED_COMMIT PrepareCommit(const COMMIT_REQUEST& request, CAsker& asker, const SYSTEM_ROOTS& roots) {
    if (!request.strDrive.empty()) {
        const std::string strDisk = GetWholeDisk(request.strDrive, roots);
        DISK_GUARD_RESULT guard = GuardDiskForWriting(strDisk.empty() ? request.strDrive : strDisk, asker,
                                                      GetFixedDiskPolicy(), GUARD_ROOTS(roots));
        if (guard.bDeclined)
            return Refuse(COMMIT_DECLINED, {});
        if (!guard.bOk)
            return Refuse(COMMIT_GUARDED, "Commit cancelled: " + guard.strError);
        if (std::string s = ReadOnlyRefusal(strDisk.empty() ? request.strDrive : strDisk, "Commit");
            !s.empty())
            return Refuse(COMMIT_GUARDED, "Commit cancelled: " + s);
    }
    // The question names the disk: the drive selected may not be the one whose bytes are shown.
    const std::string strMedia =
        request.strDrive.empty() ? std::string() : " " + NameDiskForQuestion(request.strDrive, roots);
    if (!asker.Ask(
            {"Sure to commit changes to media" + strMedia + "?", "Commit changes", ASK_MESSAGE::Question}))
        return Refuse(COMMIT_DECLINED, {});
    if (request.nMediumMB <= 0 || request.strDrive.empty() || request.nBytes == 0)
        return Refuse(COMMIT_EMPTY_DRIVE, kInspectLogEmptyDrive);
    // Only bytes read from this window of this drive go back to it: not those of a failed read
    // elsewhere, of another buffer size, or of the drive selected before.
    if (!request.origin.Holds(request.strDrive, request.nPositionMB, request.nBytes) ||
        request.nViewBytes != request.nBytes)
        return Refuse(COMMIT_VIEW_MISMATCH, kInspectLogCommitRefused);
    const std::vector<MOUNT_ENTRY> mounts = GetDiskMounts(request.strDrive, roots);
    if (!mounts.empty()) {
        const std::string strList = JoinMountPoints(mounts);
        if (!asker.Ask({"Commit writes raw sectors, which would corrupt the mounted file system.\nUnmount " +
                            strList + " first?",
                        "Commit changes", ASK_MESSAGE::Question}))
            return Refuse(COMMIT_STILL_MOUNTED, "Commit cancelled: " + strList + " is still mounted.");
        std::string strError;
        if (!UnmountDisk(request.strDrive, strError, roots))
            return Refuse(COMMIT_UNMOUNT_FAILED, "Commit cancelled: " + strError);
    }
    PREPARED_COMMIT commit;
    int nErr = 0;
    commit.pDevice = PosixBlockDevice::Open(request.strDrive, PosixBlockDevice::ReadWrite, nErr);
    if (!commit.pDevice)
        return Refuse(COMMIT_OPEN_FAILED, kInspectLogOpenFailed);
    commit.nOffset = RawWindowOffset(uint64_t(request.nPositionMB));
    commit.nBytes = request.nBytes;
    return commit;
}
