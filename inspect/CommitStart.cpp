/*
 * Turns a pressed Commit into either an opened disk with the offset to write at, or a refusal with
 * its log line. Commit's own checks are handed as callbacks to PrepareDiskForWriting, which runs
 * them among its own steps and names the step that stopped it; the switch then maps that step to a
 * refusal code. No window bytes are written here: a ready result hands over the device, the offset
 * and the size.
 */
#include "inspect/CommitStart.h"

#include "device/Mounts.h"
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
    // The question names the disk: the drive selected may not be the one whose bytes are shown.
    auto askCommit = [&] {
        const std::string strMedia =
            request.strDrive.empty() ? std::string() : " " + NameDiskForQuestion(request.strDrive, roots);
        return asker.Ask(
            {"Sure to commit changes to media" + strMedia + "?", "Commit changes", ASK_MESSAGE::Question});
    };
    // With no drive there is nothing to prepare, so the question is put directly. A yes still ends
    // in a refusal that is logged, a no in one with an empty log line.
    if (request.strDrive.empty())
        return askCommit() ? Refuse(COMMIT_EMPTY_DRIVE, kInspectLogEmptyDrive) : Refuse(COMMIT_DECLINED, {});

    // The check callback can only return true or false, so it leaves its reason here by reference;
    // the value is read only when the step comes back as Checks.
    PREPARED_COMMIT refused;
    PREPARE_WRITE_REQUEST prepare;
    prepare.strDriveId = request.strDrive;
    prepare.strPurpose = "Commit";
    prepare.eLeftJournal = ELeftJournal::Offer;
    prepare.system.roots = roots;
    prepare.fnChecks = [&](const std::string&, ELeftJournal&) {
        // The question precedes the other checks, so a no stays silent even when the view would
        // not have matched.
        if (!askCommit())
            refused = Refuse(COMMIT_DECLINED, {});
        else if (request.nMediumMB <= 0 || request.nBytes == 0)
            refused = Refuse(COMMIT_EMPTY_DRIVE, kInspectLogEmptyDrive);
        // Only bytes read from this window of this drive go back to it: not those of a failed
        // read elsewhere, of another buffer size, or of the drive selected before.
        else if (!request.origin.Holds(request.strDrive, request.nPositionMB, request.nBytes) ||
                 request.nViewBytes != request.nBytes)
            refused = Refuse(COMMIT_VIEW_MISMATCH, kInspectLogCommitRefused);
        else
            return true;
        return false;
    };
    prepare.fnQuestion = [](const std::string&,
                            const std::vector<MOUNT_ENTRY>& mounts) -> std::optional<ASK_MESSAGE> {
        if (mounts.empty())
            return std::nullopt;
        return ASK_MESSAGE{
            "Commit writes raw sectors, which would corrupt the mounted file system.\nUnmount " +
                JoinMountPoints(mounts) + " first?",
            "Commit changes", ASK_MESSAGE::Question};
    };
    PREPARED_DISK disk = PrepareDiskForWriting(prepare, asker);
    switch (disk.eStep) {
    case EPrepareStep::None:
        break;
    case EPrepareStep::Checks:
        return refused;
    case EPrepareStep::Guard:
        // A no to the guard's own question counts as a declined commit and logs nothing; any other
        // stop by the guard logs its error.
        if (disk.bDeclined)
            return Refuse(COMMIT_DECLINED, {});
        return Refuse(COMMIT_GUARDED, "Commit cancelled: " + disk.strError);
    case EPrepareStep::ReadOnly:
    case EPrepareStep::Journal:
        return Refuse(COMMIT_GUARDED, "Commit cancelled: " + disk.strError);
    case EPrepareStep::Question:
        return Refuse(COMMIT_STILL_MOUNTED,
                      "Commit cancelled: " + JoinMountPoints(disk.mounts) + " is still mounted.");
    case EPrepareStep::Unmount:
        return Refuse(COMMIT_UNMOUNT_FAILED, "Commit cancelled: " + disk.strError);
    case EPrepareStep::NotADisk:
    case EPrepareStep::TooSmall:
    case EPrepareStep::Open:
        return Refuse(COMMIT_OPEN_FAILED, std::string(kInspectLogOpenFailed) + " " + disk.strError);
    }
    // eRefusal keeps its default COMMIT_READY, which is what makes Ready() true.
    PREPARED_COMMIT commit;
    commit.pDevice = std::move(disk.pDevice);
    commit.nOffset = RawWindowOffset(uint64_t(request.nPositionMB));
    commit.nBytes = request.nBytes;
    return commit;
}
