#include "recover/RecoverStart.h"

#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "recover/CopyEngine.h"
#include "recover/TargetDisk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PREPARED_SCAN PrepareScan(const std::string& strDrive, CAsker& asker, FindTypeSet nTypes, bool bDeep) {
    PREPARED_SCAN scan;
    scan.params.nTypes = nTypes;
    scan.params.bDeep = bDeep;
    if (strDrive.empty()) {
        asker.Tell({"No selected drive!"});
        scan.eRefusal = SCAN_NO_DRIVE;
        return scan;
    }
    scan.params.szDevice = strDrive;
    if (!GetDiskSizeInfo(scan.params.diskInfo, strDrive)) {
        asker.Tell({"Unable to access drive", "ERROR", ASK_MESSAGE::Error});
        scan.eRefusal = SCAN_NO_ACCESS;
        return scan;
    }
    int nErr = 0;
    scan.pDevice = PosixBlockDevice::Open(strDrive, PosixBlockDevice::ReadOnly, nErr);
    if (!scan.pDevice) {
        asker.Tell({"Unable to create device handle!"});
        scan.eRefusal = SCAN_NO_HANDLE;
        scan.nErrno = nErr;
    }
    return scan;
}

bool AcceptRecoveryFolder(const std::string& strFolder, const std::string& strDisk, SAVE_RULE eRule,
                          CAsker& asker) {
    if (!IsFolderOnDisk(strFolder, strDisk))
        return true;
    if (eRule == SAVE_ASK_USER)
        return asker.Ask({strFolder + " lies on the drive being recovered. Saving photos there can overwrite "
                                      "photos not yet recovered. Save there anyway?",
                          "Confirm", ASK_MESSAGE::Warning, ASK_MESSAGE::YesNo, true});
    asker.Tell(
        {strFolder + " lies on " + strDisk +
         ": writing there would overwrite the photos still lost on it. Choose a folder on another disk."});
    return false;
}

std::string RecoveredPhotoPath(const std::string& strFolder, const FoundImage& image) {
    return strFolder + "/" + image.szName;
}

SAVE_RESULT SaveFoundImage(const FoundImage& image, const std::string& strFolder,
                           std::unique_ptr<BlockDevice>& pSource, SAVE_RULE eRule, CAsker& asker,
                           CRunControl& copyControl, int& nErrno, const CopyRunner& fnRunCopy) {
    const std::string strDest = RecoveredPhotoPath(strFolder, image);
    // Creating exclusively is the existence test, so nothing can slip in between a look and
    // the open and be replaced without the question.
    int fd = ::open(strDest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int nCreateErr = fd < 0 ? errno : 0;
    const bool bCreated = fd >= 0;
    if (nCreateErr == EEXIST) {
        if (eRule == SAVE_REFUSE_RISKS) {
            asker.Tell({strDest + ": already exists, not overwritten"});
            return SAVE_KEPT_EXISTING;
        }
        if (!asker.Ask({strDest + " already exists, overwrite file?", "Confirm", ASK_MESSAGE::Warning}))
            return SAVE_KEPT_EXISTING;
    }
    if (!pSource) {
        int nErr = 0;
        pSource = PosixBlockDevice::Open(image.szDevice, PosixBlockDevice::ReadOnly, nErr);
        if (!pSource) {
            // A file made just now for a photo that cannot be read would only mislead.
            if (bCreated) {
                ::close(fd);
                ::unlink(strDest.c_str());
            }
            nErrno = nErr;
            return SAVE_NO_SOURCE;
        }
    }
    if (nCreateErr == EEXIST)
        fd = ::open(strDest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        nErrno = nCreateErr == EEXIST ? errno : nCreateErr;
        return SAVE_NO_FILE;
    }
    int nCode = CopyFoundImage(image, fd, *pSource, copyControl, fnRunCopy);
    if (nCode == 0 && image.bHasModified) {
        // The photo keeps the date its card gave it; access time is left as it is.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(image.nModified), 0}};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0)
        nCode = -1;
    return nCode == 0 ? SAVE_DONE : SAVE_COPY_FAILED;
}

int CopyFoundImage(const FoundImage& image, int fd, BlockDevice& source, CRunControl& copyControl,
                   const CopyRunner& fnRunCopy) {
    for (const IMAGE_EXTENT& piece : image.Pieces()) {
        CopyParams params;
        params.hDest = fd;
        params.nOffset = piece.nOffset;
        params.nSize = piece.nLength;
        int nCode =
            fnRunCopy ? fnRunCopy(params, source, copyControl) : CopyThreadProc(params, source, copyControl);
        if (nCode != 0)
            return nCode;
    }
    return 0;
}
