/*
 * Checks a drive and a target folder before a scan, then writes each find to a file of its own.
 * SaveFoundImage settles the destination name first, opens the source disk if the caller holds
 * none, and lets CopyFoundImage append the find's pieces to the open descriptor. A new file is
 * claimed by creating it, while one to be replaced stays untouched until the source is open. Once
 * the copy has begun, a failure removes the destination.
 */
#include "recover/RecoverStart.h"

#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "recover/CopyEngine.h"
#include "recover/TargetDisk.h"

#include <cerrno>
#include <cstring>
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
    // The device is opened last, so the earlier refusals return with pDevice null.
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

std::string MakeRecoveryFolder(const std::string& strFolder) {
    struct stat st {};
    if (::stat(strFolder.c_str(), &st) != 0) {
        // Only a missing path leads to mkdir, which makes one level. When stat failed for another
        // reason, mkdir is not run and errno still holds that reason for the message.
        if (errno != ENOENT || ::mkdir(strFolder.c_str(), 0755) != 0)
            return strFolder + ": cannot create folder: " + std::strerror(errno);
        // The failed stat left nothing usable in st, so the new folder is read again for the
        // S_ISDIR test below.
        if (::stat(strFolder.c_str(), &st) != 0)
            return strFolder + ": cannot read folder: " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return strFolder + ": not a folder";
    // Making a file in a directory takes both write and search permission on it.
    if (::access(strFolder.c_str(), W_OK | X_OK) != 0)
        return strFolder + ": cannot write there: " + std::strerror(errno);
    return {};
}

std::string RecoveredPhotoPath(const std::string& strFolder, const FoundImage& image) {
    return strFolder + "/" + image.szName;
}

namespace {

// strName with "_2", "_3", ... before its extension, as the scan names finds that share a name.
std::string NumberedName(const std::string& strName, int n) {
    // A name without a dot, or with only a leading one, gets the number at its end: "IMG.jpg"
    // becomes "IMG_2.jpg", "IMG" becomes "IMG_2".
    size_t nDot = strName.rfind('.');
    if (nDot == 0 || nDot == std::string::npos)
        nDot = strName.size();
    return strName.substr(0, nDot) + "_" + std::to_string(n) + strName.substr(nDot);
}

// Creates strPath only if nothing is there: the existence test and the creation are one step,
// so nothing can slip in between and be replaced.
int CreateNew(const std::string& strPath) {
    // O_EXCL also refuses a symbolic link, even a dangling one, so the data cannot land at a
    // link's target.
    return ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

} // namespace

SAVE_RESULT SaveFoundImage(const FoundImage& image, const std::string& strFolder,
                           std::unique_ptr<BlockDevice>& pSource, SAVE_RULE eRule, CAsker& asker,
                           CRunControl& copyControl, int& nErrno, const CopyRunner& fnRunCopy,
                           std::string* pstrSaved) {
    std::string strDest = RecoveredPhotoPath(strFolder, image);
    int fd = CreateNew(strDest);
    // Kept at once, since later calls may overwrite errno before it is reported.
    int nCreateErr = fd < 0 ? errno : 0;
    bool bReplace = false;
    if (nCreateErr == EEXIST && eRule == SAVE_REFUSE_RISKS) {
        // The file there may be a photo of an earlier run or someone's own: the find gets a
        // name of its own rather than being lost.
        const std::string strTaken = strDest;
        // Only EEXIST moves on to the next number. Another error, or running out at 99999, leaves
        // fd negative and ends in SAVE_NO_FILE below.
        for (int n = 2; fd < 0 && nCreateErr == EEXIST && n < 100000; ++n) {
            strDest = strFolder + "/" + NumberedName(image.szName, n);
            fd = CreateNew(strDest);
            nCreateErr = fd < 0 ? errno : 0;
        }
        if (fd >= 0)
            asker.Tell({strTaken + ": already exists, saved as " + strDest.substr(strFolder.size() + 1)});
    } else if (nCreateErr == EEXIST) {
        // fd is still -1 here, so declining has nothing to close or remove.
        if (!asker.Ask({strDest + " already exists, overwrite file?", "Confirm", ASK_MESSAGE::Warning}))
            return SAVE_KEPT_EXISTING;
        bReplace = true;
    }
    if (!pSource) {
        int nErr = 0;
        pSource = PosixBlockDevice::Open(image.szDevice, PosixBlockDevice::ReadOnly, nErr);
        if (!pSource) {
            // A file made just now for a photo that cannot be read would only mislead.
            if (fd >= 0) {
                ::close(fd);
                ::unlink(strDest.c_str());
            }
            nErrno = nErr;
            return SAVE_NO_SOURCE;
        }
    }
    // O_TRUNC empties the old file, so this waits until the user has agreed and the source is
    // open; a card that cannot be opened costs nothing.
    if (bReplace)
        fd = ::open(strDest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        nErrno = bReplace ? errno : nCreateErr;
        return SAVE_NO_FILE;
    }
    int nCode = CopyFoundImage(image, fd, *pSource, copyControl, fnRunCopy);
    // Set after the last write, which would itself move the modification time, and before close,
    // as futimens needs the descriptor. Its result is not checked: a date that cannot be set does
    // not fail the save.
    if (nCode == 0 && image.bHasModified) {
        // The photo keeps the date its card gave it; access time is left as it is.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(image.nModified), 0}};
        ::futimens(fd, times);
    }
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // copy.
    if (::close(fd) != 0)
        nCode = -1;
    if (nCode != 0) {
        // Part of a photo under its name would pass for the photo.
        ::unlink(strDest.c_str());
        return SAVE_COPY_FAILED;
    }
    if (pstrSaved)
        *pstrSaved = strDest;
    return SAVE_DONE;
}

int CopyFoundImage(const FoundImage& image, int fd, BlockDevice& source, CRunControl& copyControl,
                   const CopyRunner& fnRunCopy) {
    // The pieces share one descriptor and its file position, so their order is the file's order:
    // after a first piece of 4096 bytes, the second starts at byte 4096 of the file.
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
