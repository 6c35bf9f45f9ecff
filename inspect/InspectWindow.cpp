/*
 * Turns positions, offsets and sizes of the window into the page's label and log text, and a disk
 * length into whole MiB.
 */
#include "inspect/InspectWindow.h"

#include "inspect/RawWindow.h"

#include <climits>
#include <cstdio>

std::string FormatPositionLabel(int nPositionMB, int nMediumMB) {
    // A negative position gives base 0, as the cast would otherwise turn it into a huge offset;
    // the label still prints the position as passed in.
    const unsigned long long nBase =
        RawWindowOffset(static_cast<uint64_t>(nPositionMB < 0 ? 0 : nPositionMB));
    char sz[96];
    std::snprintf(sz, sizeof sz, "%5d/%dMB, Base:%010llXh", nPositionMB, nMediumMB, nBase);
    return sz;
}

std::string FormatCommitLogLine(const std::string& strDrive, uint64_t nOffset, uint64_t nBytes) {
    char sz[96];
    std::snprintf(sz, sizeof sz, " at %lluMB, Base:%010llXh.",
                  static_cast<unsigned long long>(nOffset / kMiB), static_cast<unsigned long long>(nOffset));
    return "Committed " + std::to_string(nBytes / kMiB) + "MB to " + strDrive + sz;
}

int MediumSizeMB(uint64_t nDiskBytes) {
    const uint64_t nMB = nDiskBytes / kMiB;
    return nMB > uint64_t(INT_MAX) ? INT_MAX : static_cast<int>(nMB);
}
