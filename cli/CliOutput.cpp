/*
 * Gives the commands their error line, their byte format and two checks made before work starts:
 * that a drive can be opened for reading, and that an output file can be written. Both checks only
 * look, creating and changing nothing.
 */
#include "cli/CliOutput.h"

#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/DiskAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

void PrintError(const std::string& strMessage) {
    std::cerr << "vornik-cli: " << strMessage << std::endl;
}

std::string FormatBytes(uint64_t nBytes) {
    return std::to_string(nBytes) + " bytes (" + FormatDiskSize(nBytes) + ")";
}

bool ResolveReadableDrive(const std::string& strId, std::string& strDisk) {
    strDisk = GetWholeDisk(strId);
    if (strDisk.empty()) {
        // Copied before the message is put together, since calls made in between may change errno.
        int nErr = errno;
        PrintError(strId + ": not a disk, partition or disk image" +
                   (nErr == ENOENT ? std::string(" (no such file)") : std::string()));
        return false;
    }
    int nErrno = 0;
    int fd = OpenDiskNode(strDisk, O_RDONLY | O_CLOEXEC, nErrno);
    if (fd < 0) {
        PrintError("cannot open " + DiskAccessErrorText(nErrno));
        return false;
    }
    ::close(fd);
    return true;
}

std::string OutputPathRefusal(const std::string& strOption, const std::string& strPath) {
    const std::string strWho = strOption + " " + strPath + ": ";
    if (strPath.empty())
        return strOption + ": no file name given";
    struct stat st {};
    const bool bExists = ::stat(strPath.c_str(), &st) == 0;
    // A trailing slash is refused even when nothing of that name exists, because it leaves no file
    // name.
    if ((bExists && S_ISDIR(st.st_mode)) || strPath.back() == '/')
        return strWho + "this is a folder; name a file in it";
    if (bExists && S_ISBLK(st.st_mode))
        return strWho + "this is a disk, not a file";
    const size_t nSlash = strPath.rfind('/');
    // "report.html" gives ".", "/report.html" gives "/" and "/tmp/out/report.html" gives
    // "/tmp/out".
    const std::string strFolder = nSlash == std::string::npos ? std::string(".")
                                  : nSlash == 0               ? std::string("/")
                                                              : strPath.substr(0, nSlash);
    struct stat folder {};
    if (::stat(strFolder.c_str(), &folder) != 0)
        return strWho + "the folder " + strFolder + " does not exist";
    if (!S_ISDIR(folder.st_mode))
        return strWho + strFolder + " is not a folder";
    // An existing file needs write permission itself; a new one needs write and search permission
    // on its folder.
    if (bExists ? ::access(strPath.c_str(), W_OK) != 0 : ::access(strFolder.c_str(), W_OK | X_OK) != 0)
        return strWho + "cannot be written (" + std::strerror(errno) + ")";
    return {};
}
