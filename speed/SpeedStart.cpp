/*
 * Settles whether a speed run may start and with which settings. GatherSpeedStartFacts looks at
 * the disk, and PrepareSpeedRun decides from those facts and asks the user where needed;
 * StartSpeedRun does both. The resulting SPEED_START holds either a refusal or the settings, which
 * FillParam and MakeMedium then hand to the run.
 */
#include "speed/SpeedStart.h"

#include "common/Units.h"
#include "device/PrepareWrite.h"

void SPEED_START::FillParam(SpeedTestParam& param, PACKET_RESULTS& packets) const {
    param.strDrive = strDisk;
    param.bDirect = bDirect ? 1 : 0;
    // param keeps only the address, so packets must outlive its use by the run.
    param.pPacketResults = &packets;
    param.bRangeTest = bRangeTest ? 1 : 0;
    param.nRangeCount = static_cast<uint32_t>(nMediumMiB);
    param.bRandomIo = bRandomIo ? 1 : 0;
    param.randomIo = randomIo;
    param.packetBudget = packetBudget;
}

std::unique_ptr<CDiskSpeedMedium> SPEED_START::MakeMedium() const {
    return std::make_unique<CDiskSpeedMedium>(strDisk, strPacketFolder, bUnmountAllowed);
}

int MediumMiB(const DISK_SIZE_INFO& size) {
    // The cast drops a partial last MiB: 62333952 sectors of 512 bytes are 30436.5 MiB and give
    // 30436.
    return static_cast<int>(double(size.TotalSectors * size.BytesPerSector) / double(kMiB));
}

int GetMediumMiB(const std::string& strDisk) {
    DISK_SIZE_INFO size;
    // 0 stands for no disk or an unknown size; size is used only after the query succeeded.
    return !strDisk.empty() && GetDiskSizeInfo(size, strDisk) ? MediumMiB(size) : 0;
}

// Each early return leaves the later facts at their defaults, and PrepareSpeedRun tells from the
// empty names or the zero size how far this got.
SPEED_START_FACTS GatherSpeedStartFacts(const std::string& strDrive) {
    SPEED_START_FACTS facts;
    facts.strDrive = strDrive;
    if (strDrive.empty())
        return facts;
    facts.strDisk = GetWholeDisk(strDrive);
    if (!facts.strDisk.empty()) {
        facts.strDiskName = NameDiskForQuestion(facts.strDisk);
        facts.guard = CheckDiskForWriting(facts.strDisk);
        facts.strReadOnly = ReadOnlyRefusal(facts.strDisk, "the raw speed test");
    }
    DISK_GEOMETRY geometry;
    if (facts.strDisk.empty() || !GetDriveGeometry(facts.strDisk, geometry))
        return facts;
    facts.size = MakeDiskSizeInfo(geometry);
    if (facts.size.TotalSectors == 0)
        return facts;
    facts.mounts = GetDiskMounts(facts.strDisk);
    facts.strPacketFolder = CDiskSpeedMedium::FindPacketFolder(facts.strDisk);
    // A mounted file system settles it; the probe reads the disk, so it runs only when needed.
    if (facts.strPacketFolder.empty())
        facts.bFileSystem = ProbeFilesystem(facts.strDisk).bFound;
    return facts;
}

SPEED_START PrepareSpeedRun(const SPEED_START_FACTS& facts, const SPEED_START_OPTIONS& options,
                            CAsker& asker) {
    SPEED_START start;
    start.strDisk = facts.strDisk;
    start.strMounts = JoinMountPoints(facts.mounts);
    start.bDirect = options.bDirect;
    start.bRangeTest = options.bRangeTest;
    start.bRandomIo = options.bRandomIo;
    start.randomIo = options.randomIo;
    start.packetBudget = options.packetBudget;
    if (facts.strDrive.empty()) {
        start.eRefusal = SPEED_NO_DRIVE;
        return start;
    }
    if (facts.strDisk.empty() || facts.size.TotalSectors == 0) {
        start.eRefusal = SPEED_NO_CARD;
        return start;
    }
    // The packet test through files needs a folder on a mounted file system. bFileSystem tells a
    // card that merely has to be mounted from an unformatted one.
    if (!options.bDirect) {
        if (facts.strPacketFolder.empty()) {
            start.eRefusal = facts.bFileSystem ? SPEED_NOT_MOUNTED : SPEED_UNFORMATTED;
            return start;
        }
        start.strPacketFolder = facts.strPacketFolder;
    }
    start.nMediumMiB = MediumMiB(facts.size);

    // A run that writes no raw sectors needs no unmounting, so the user is asked nothing.
    if (!(options.bDirect || options.bRangeTest))
        return start;
    // Raw writing (the direct packet test, the full range test) needs the disk prepared for it;
    // the disk is opened, and its file systems unmounted, only when the run first writes there.
    PREPARE_WRITE_REQUEST prepare = SpeedWriteRequest(facts.strDisk);
    // These hooks answer from the gathered facts instead of looking again, so the decision rests
    // on a single look at the disk. They hold references to facts, which is fine because prepare
    // does not outlive this call.
    prepare.system.fnResolve = [&facts](const std::string&, std::string&) { return facts.strDisk; };
    prepare.system.fnGuard = [&facts](const std::string& strDisk, CAsker& a) {
        return ApplyDiskGuard(strDisk, facts.guard, a);
    };
    prepare.system.fnReadOnly = [&facts](const std::string&) { return facts.strReadOnly; };
    prepare.system.fnMounts = [&facts](const std::string&) { return facts.mounts; };
    prepare.fnQuestion = [&](const std::string&,
                             const std::vector<MOUNT_ENTRY>& mounts) -> std::optional<ASK_MESSAGE> {
        // With nothing mounted there is nothing to agree to, so no question is put.
        if (mounts.empty())
            return std::nullopt;
        ASK_MESSAGE question;
        const std::string& strName = facts.strDiskName.empty() ? facts.strDisk : facts.strDiskName;
        // The direct test unmounts first. Otherwise unmounting waits until after the packet test,
        // which still needs the mounted folder.
        question.strText = options.bDirect ? "The test writes raw sectors of " + strName + ". Unmount " +
                                                 start.strMounts + " first?"
                                           : "The full range test writes raw sectors of " + strName +
                                                 ". Unmount " + start.strMounts + " after the packet test?";
        question.strCaption = "Confirm";
        question.eTone = ASK_MESSAGE::Question;
        question.eButtons = ASK_MESSAGE::YesNo;
        return question;
    };
    PREPARED_DISK disk = ConfirmDiskForWriting(prepare, asker);
    start.bUnmountAllowed = disk.bUnmountAgreed;
    if (disk.bOk)
        return start;
    // Stopping at the question means the user kept the mounts; any other step carries its own
    // reason in strError.
    const bool bKeptMounted = disk.eStep == EPrepareStep::Question;
    if (options.bDirect) {
        start.eRefusal = bKeptMounted ? SPEED_MOUNTS_KEPT : SPEED_GUARDED;
        start.strGuard = disk.strError;
        start.bGuardDeclined = disk.bDeclined;
        return start;
    }
    // Only the range test is dropped here. eRefusal is not set, so after a "No" the packet test
    // through files still runs, with a notice such as "/media/card stays mounted."
    start.bRangeTest = false;
    start.strNotice = "The full range test will not run: " +
                      (bKeptMounted ? start.strMounts + " stays mounted." : disk.strError);
    return start;
}

SPEED_START StartSpeedRun(const std::string& strDrive, const SPEED_START_OPTIONS& options, CAsker& asker) {
    return PrepareSpeedRun(GatherSpeedStartFacts(strDrive), options, asker);
}
