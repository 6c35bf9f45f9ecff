/*
 * Readies a disk for the capacity probe and hands back the open device, together with a journal
 * unless the run is destructive. A failure at either step returns early with bOk still false and a
 * sentence in strError.
 */
#include "capacity/ProbeStart.h"

#include "device/DeviceQuery.h"
#include "device/PrepareWrite.h"

PROBE_START_RESULT StartCapacityProbe(const std::string& strDriveId, bool bDestructive, CAsker& asker) {
    PROBE_START_RESULT r;
    PREPARE_WRITE_REQUEST request;
    request.strDriveId = strDriveId;
    request.strPurpose = "the capacity probe";
    // Only a destructive run sets its own question, and its text names the mounted file systems
    // only when the list is not empty.
    if (bDestructive)
        // One question covers both what is lost and what is unmounted.
        request.fnQuestion = [](const std::string& strDisk, const std::vector<MOUNT_ENTRY>& mounts) {
            ASK_MESSAGE q;
            q.strText = "The probe will overwrite parts of " + NameDiskForQuestion(strDisk) +
                        " without keeping a copy: the data there will be lost." +
                        (mounts.empty() ? std::string()
                                        : " Its file systems mounted at " + JoinMountPoints(mounts) +
                                              " will be unmounted first.") +
                        " Go on?";
            q.eTone = ASK_MESSAGE::Warning;
            return std::optional<ASK_MESSAGE>(q);
        };
    PREPARED_DISK disk = PrepareDiskForWriting(request, asker);
    r.run.strDisk = disk.strDisk;
    if (!disk.bOk) {
        r.bDeclined = disk.bDeclined;
        r.strError = disk.strError;
        return r;
    }
    r.run.pDevice = std::move(disk.pDevice);
    const std::string& strDisk = r.run.strDisk;
    // The journal comes after the device has moved into r.run, because its identity is taken from
    // that open device. If creating it fails, the run is refused before the probe has overwritten
    // anything.
    if (!bDestructive) {
        std::string strError;
        r.run.pJournal = CJournal::Create(JournalPathFor(strDisk),
                                          GetJournalIdentity(strDisk, *r.run.pDevice), 0, strError);
        if (!r.run.pJournal) {
            r.strError = "Cannot keep a copy of the data the probe overwrites: " + strError;
            return r;
        }
    }
    r.bOk = true;
    return r;
}
