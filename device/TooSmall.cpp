/*
 * Words the refusal of a device smaller than one sector, from given sizes or from a read-only open
 * of the path.
 */
#include "device/TooSmall.h"

#include "device/PosixBlockDevice.h"

std::string TooSmallToTestText(const std::string& strName, uint64_t nBytes, uint32_t nSectorSize) {
    // A sector size of 0 counts as 512, so 511 bytes are refused and 512 pass.
    const uint32_t nSector = nSectorSize ? nSectorSize : 512;
    if (nBytes >= nSector)
        return {};
    if (nBytes == 0)
        return strName + " reports a size of 0 bytes (no medium?): there is nothing to test.";
    return strName + " holds only " + std::to_string(nBytes) + " bytes, less than one sector of " +
           std::to_string(nSector) + " bytes: there is nothing to test.";
}

std::string DiskTooSmallToTestText(const std::string& strPath) {
    int nErrno = 0;
    std::unique_ptr<PosixBlockDevice> pDevice =
        PosixBlockDevice::Open(strPath, PosixBlockDevice::ReadOnly, nErrno);
    return pDevice ? TooSmallToTestText(strPath, pDevice->Size(), pDevice->SectorSize()) : std::string();
}
