#include "cli/CliOutput.h"

#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/DiskAccess.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

void PrintError(const std::string& strMessage) {
    std::cerr << "vornik-cli: " << strMessage << std::endl;
}

std::string FormatBytes(uint64_t nBytes) {
    char sz[96];
    std::snprintf(sz, sizeof sz, "%" PRIu64 " bytes (%.2f MiB)", nBytes, double(nBytes) / kMiB);
    return sz;
}

bool ResolveReadableDrive(const std::string& strId, std::string& strDisk) {
    strDisk = GetWholeDisk(strId);
    if (strDisk.empty()) {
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
