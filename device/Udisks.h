#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small client of the udisks2 service (org.freedesktop.UDisks2 on the system bus, or on
// DBUS_SYSTEM_BUS_ADDRESS). The service asks polkit, which may show the password dialog, so an
// interactive call waits minutes for its answer.

enum class UdisksStatus {
    Ok,
    NotRunning,   // no system bus, or nobody owns the service name
    Refused,      // polkit said no (or no authority and the caller is not root)
    NeedPassword, // only in a non-interactive call: allowed after authentication
    NoSuchDrive,  // the service knows no block device of that name
    Failed,       // the service tried and the operation failed (nErrno when it says which)
};

struct UDISKS_RESULT {
    UdisksStatus eStatus = UdisksStatus::Ok;
    int nErrno = 0;       // for Failed: the errno its message names, else 0
    std::string strError; // "udisks2 is not running (...)", "authorization was refused (...)"
    bool Ok() const { return eStatus == UdisksStatus::Ok; }
};

struct UDISKS_DRIVE {
    std::string strNode; // whole-disk block node, e.g. /dev/sdb
    std::string strVendor;
    std::string strModel;
    std::string strRevision;
    std::string strSerial;
    std::string strConnectionBus; // "usb", "sdio", "ieee1394" or empty
    bool bRemovable = false;
    bool bMediaRemovable = false;
    uint64_t nSize = 0; // of the block device, bytes (0: no medium)
};

// Block.OpenDevice on the node: the access mode of nFlags gives "r", "w" or "rw", and O_EXCL,
// O_DIRECT, O_SYNC and O_DSYNC go along as its flags. The descriptor is close-on-exec.
UDISKS_RESULT UdisksOpenDevice(const std::string& strNode, int nFlags, bool bInteractive, int& nFd);
// Filesystem.Unmount of the file system on a block node (a partition or a whole disk).
UDISKS_RESULT UdisksUnmount(const std::string& strNode);
// A DOS partition table (zeros over the whole disk first when bErase), one partition from
// nStartOffset to the end with type 0x0c (FAT32) or 0x0e (FAT16), and a vfat file system on it.
UDISKS_RESULT UdisksFormatDisk(const std::string& strDisk, uint64_t nStartOffset, bool bFat32, bool bErase,
                               const std::string& strLabel);
// Drives the service knows, each with its whole-disk block node. False (with the reason) when
// the service does not answer.
bool UdisksListDrives(std::vector<UDISKS_DRIVE>& out, std::string& strError);
