#pragma once

#include <cstdint>
#include <string>

// What the Inspect page knows about its window of the disk, apart from the widgets.

// Log lines of the page (all logged as errors).
inline constexpr char kInspectLogEmptyDrive[] = "Empty drive.";
inline constexpr char kInspectLogOpenFailed[] = "Open drive failed.";
inline constexpr char kInspectLogReadError[] = "Unexpected error when reading.";
inline constexpr char kInspectLogWriteError[] = "Unexpected error when writing.";
// Commit writes only bytes that were read from this very window of this drive.
inline constexpr char kInspectLogCommitRefused[] =
    "Commit refused: the view does not hold the bytes of this window. Reload first.";

// "%5d/%dMB, Base:%010Xh" with the base as a 64-bit byte offset: 12 MiB gives
// "   12/<size>MB, Base:0000C00000h", 4096 MiB "Base:0100000000h".
std::string FormatPositionLabel(int nPositionMB, int nMediumMB);
// The log line of a Commit that wrote nBytes at nOffset of strDrive, in the label's terms:
// "Committed 2MB to /dev/sdb at 3MB, Base:0000300000h."
std::string FormatCommitLogLine(const std::string& strDrive, uint64_t nOffset, uint64_t nBytes);
// Whole MiB of a disk length, truncated (and capped at INT_MAX).
int MediumSizeMB(uint64_t nDiskBytes);

// Where the bytes in the view came from; empty until a read or commit succeeds.
struct VIEW_ORIGIN {
    std::string strDrive;
    int nPositionMB = -1;
    uint64_t nBytes = 0;

    bool Holds(const std::string& strDriveNow, int nPositionMBNow, uint64_t nBytesNow) const {
        return nBytes != 0 && strDrive == strDriveNow && nPositionMB == nPositionMBNow && nBytes == nBytesNow;
    }
};
