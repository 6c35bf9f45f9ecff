#pragma once

#include "device/DeviceQuery.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct DRIVE_INFO {
    std::string strId;          // whole-disk node ("/dev/sdb") or image file path
    std::string strDisplayName; // "<label or Removable Disk> (<id>)"
    std::string strLabel;       // file system label of the first partition, may be empty
    uint64_t nSize = 0;         // bytes
    DEVICE_ID_STRINGS ids;
    std::vector<std::string> mountPoints;
    bool bAccessible = false; // opens for reading and writing
    int nAccessErrno = 0;     // why not, when not
};

// Display name of a list item: "CARD (/dev/sdb)", "Removable Disk (/dev/mmcblk0)".
std::string MakeDriveDisplayName(const std::string& strLabel, const std::string& strId);
// The drive id inside an item's display name: the text within the last balanced pair of
// parentheses, so labels and image paths that contain parentheses themselves still work.
// Text without parentheses is returned whole.
std::string DriveIdFromDisplayName(const std::string& strText);
// One line on why a drive cannot be opened and what to do about it.
std::string DescribeAccessError(int nErrno);

// The removable whole disks of the system that may be offered for testing: sysfs "removable"
// set or a device on the usb or mmc bus; never the disk holding "/", never loop, ram, zram,
// dm, md, optical or floppy devices, never a slot without a medium (size 0). Accessible or not:
// callers that offer them for testing keep only the accessible ones. Disks whose node is in
// skip are left out without being opened or read: a run holds them, and a card that hangs would
// hold up the caller (the window's list) with it.
std::vector<DRIVE_INFO> EnumerateRemovableDrives(const SYSTEM_ROOTS& roots = {},
                                                 const std::set<std::string>& skip = {});
// A drive the user named explicitly (any block device or image file, including loop devices).
// False when the id names neither.
bool DescribeDrive(const std::string& strId, DRIVE_INFO& out, const SYSTEM_ROOTS& roots = {});
