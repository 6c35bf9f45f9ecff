#pragma once

#include <string>

// Outcomes of a format, as the page logs them.
enum : int { FORMAT_DONE = 0, FORMAT_ERROR = -1, FORMAT_CANCEL = -2, FORMAT_NOFORMAT = -3 };

// Gives a disk (or image file) one DOS partition from sector 2048 to the end with a FAT16 or
// FAT32 file system, as cards come from the shop. A full format first writes zeros over the
// partition. Refuses (FORMAT_NOFORMAT) a disk the fixed-disk guard forbids; the caller has asked
// the guard's fixed-disk question already. Unmounts the disk's file systems first; FORMAT_NOFORMAT when that
// fails or the id is no disk, FORMAT_ERROR (with the reason) when a step fails. sfdisk and mkfs.fat run with
// an argument vector, never through a shell. Where the node may not be written directly (or under
// --access udisks), the udisks2 service makes the table and the file system instead.
int FormatDisk(const std::string& strDriveId, bool bFat32, bool bQuick, std::string& strError,
               const std::string& strLabel = {});
