#include "speed/SpeedStart.h"

#include "common/Units.h"

void SPEED_START::FillParam(SpeedTestParam& param, PACKET_RESULTS& packets) const {
    param.strDrive = strDisk;
    param.bDirect = bDirect ? 1 : 0;
    param.pPacketResults = &packets;
    param.bRangeTest = bRangeTest ? 1 : 0;
    param.nRangeCount = static_cast<uint32_t>(nMediumMiB);
    param.bRandomIo = bRandomIo ? 1 : 0;
    param.randomIo = randomIo;
}

std::unique_ptr<CDiskSpeedMedium> SPEED_START::MakeMedium() const {
    return std::make_unique<CDiskSpeedMedium>(strDisk, strPacketFolder, bUnmountAllowed);
}

int MediumMiB(const DISK_SIZE_INFO& size) {
    return static_cast<int>(double(size.TotalSectors * size.BytesPerSector) / double(kMiB));
}

int GetMediumMiB(const std::string& strDisk) {
    DISK_SIZE_INFO size;
    return !strDisk.empty() && GetDiskSizeInfo(size, strDisk) ? MediumMiB(size) : 0;
}

SPEED_START_FACTS GatherSpeedStartFacts(const std::string& strDrive) {
    SPEED_START_FACTS facts;
    facts.strDrive = strDrive;
    if (strDrive.empty())
        return facts;
    facts.strDisk = GetWholeDisk(strDrive);
    if (!facts.strDisk.empty()) {
        facts.strDiskName = NameDiskForQuestion(facts.strDisk);
        facts.guard = CheckDiskForWriting(facts.strDisk);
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
    if (facts.strDrive.empty()) {
        start.eRefusal = SPEED_NO_DRIVE;
        return start;
    }
    if (facts.strDisk.empty() || facts.size.TotalSectors == 0) {
        start.eRefusal = SPEED_NO_CARD;
        return start;
    }
    if (!options.bDirect) {
        if (facts.strPacketFolder.empty()) {
            start.eRefusal = facts.bFileSystem ? SPEED_NOT_MOUNTED : SPEED_UNFORMATTED;
            return start;
        }
        start.strPacketFolder = facts.strPacketFolder;
    }
    start.nMediumMiB = MediumMiB(facts.size);

    if (!(options.bDirect || options.bRangeTest))
        return start;
    if (DISK_GUARD_RESULT guard = ApplyDiskGuard(facts.strDisk, facts.guard, asker); !guard.bOk) {
        if (options.bDirect) {
            start.eRefusal = SPEED_GUARDED;
            start.strGuard = guard.strError;
            start.bGuardDeclined = guard.bDeclined;
            return start;
        }
        start.bRangeTest = false;
        start.strNotice = "The full range test will not run: " + guard.strError;
        return start;
    }
    // Raw writing (the direct packet test, the full range test) needs the file systems unmounted.
    if (facts.mounts.empty())
        return start;
    ASK_MESSAGE question;
    const std::string& strName = facts.strDiskName.empty() ? facts.strDisk : facts.strDiskName;
    question.strText = options.bDirect ? "The test writes raw sectors of " + strName + ". Unmount " +
                                             start.strMounts + " first?"
                                       : "The full range test writes raw sectors of " + strName +
                                             ". Unmount " + start.strMounts + " after the packet test?";
    question.strCaption = "Confirm";
    question.eTone = ASK_MESSAGE::Question;
    question.eButtons = ASK_MESSAGE::YesNo;
    start.bUnmountAllowed = asker.Ask(question);
    if (start.bUnmountAllowed)
        return start;
    if (options.bDirect) {
        start.eRefusal = SPEED_MOUNTS_KEPT;
        return start;
    }
    start.bRangeTest = false;
    start.strNotice = "The full range test will not run: " + start.strMounts + " stays mounted.";
    return start;
}

SPEED_START StartSpeedRun(const std::string& strDrive, const SPEED_START_OPTIONS& options, CAsker& asker) {
    return PrepareSpeedRun(GatherSpeedStartFacts(strDrive), options, asker);
}
